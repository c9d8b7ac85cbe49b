"""Writes sector_summary.html, the portal's sector page "/sector-summary/sectorwise".

The page holds the summary table of every sector, then one table of companies
per sector in the order of the summary. Run it again after changing it:

    .venv/bin/python tests/pages/sector_summary.py
"""

from pathlib import Path

SECTORS = [
    ("0801", "AUTOMOBILE ASSEMBLER"),
    ("0802", "AUTOMOBILE PARTS & ACCESSORIES"),
    ("0803", "CABLE & ELECTRICAL GOODS"),
    ("0804", "CEMENT"),
    ("0805", "CHEMICAL"),
    ("0806", "CLOSE - END MUTUAL FUND"),
    ("0807", "COMMERCIAL BANKS"),
    ("0808", "ENGINEERING"),
    ("0809", "FERTILIZER"),
    ("0810", "FOOD & PERSONAL CARE PRODUCTS"),
    ("0811", "GLASS & CERAMICS"),
    ("0812", "INSURANCE"),
    ("0813", "INV. BANKS / INV. COS. / SECURITIES COS."),
    ("0814", "JUTE"),
    ("0815", "LEASING COMPANIES"),
    ("0816", "LEATHER & TANNERIES"),
    ("0817", "OPEN - END MUTUAL FUND"),
    ("0818", "MISCELLANEOUS"),
    ("0819", "MODARABAS"),
    ("0820", "OIL & GAS EXPLORATION COMPANIES"),
    ("0821", "OIL & GAS MARKETING COMPANIES"),
    ("0822", "PAPER, BOARD & PACKAGING"),
    ("0823", "PHARMACEUTICALS"),
    ("0824", "POWER GENERATION & DISTRIBUTION"),
    ("0825", "REFINERY"),
    ("0826", "SUGAR & ALLIED INDUSTRIES"),
    ("0827", "SYNTHETIC & RAYON"),
    ("0828", "TECHNOLOGY & COMMUNICATION"),
    ("0829", "TEXTILE COMPOSITE"),
    ("0830", "TEXTILE SPINNING"),
    ("0831", "TEXTILE WEAVING"),
    ("0832", "TOBACCO"),
    ("0833", "TRANSPORT"),
    ("0834", "VANASPATI & ALLIED INDUSTRIES"),
    ("0835", "WOOLLEN"),
    ("0836", "REAL ESTATE INVESTMENT TRUST"),
    ("0837", "EXCHANGE TRADED FUNDS"),
    ("0838", "PROPERTY"),
]

# (symbol, name, ldcp, open, high, low, current, change, change %, volume, tags)
COMPANIES = {
    "0801": [
        ("HCAR", "Honda Atlas Cars (Pakistan) Ltd.", "250.10", "251.00", "255.40", "249.00",
         "253.85", "+3.75", "1.50%", "1,234,567", ["XD", "NC"]),
        ("INDU", "Indus Motor Company Ltd.", "1,250.00", "1,251.00", "1,260.00", "1,240.00",
         "1,234.50", "-15.50", "-1.24%", "98,700", []),
    ],
    "0804": [
        ("LUCK", "Lucky Cement Ltd.", "860.20", "861.00", "870.00", "850.00",
         "858.00", "-2.20", "-0.26%", "512,300", []),
        ("DGKC", "D.G. Khan Cement Co. Ltd.", "88.40", "88.50", "90.10", "87.90",
         "89.15", "+0.75", "0.85%", "3,410,000", []),
    ],
    "0807": [
        ("HBL", "Habib Bank Ltd.", "120.05", "120.50", "122.00", "119.75",
         "121.30", "+1.25", "1.04%", "2,004,100", []),
        ("MCB", "MCB Bank Ltd.", "210.00", "210.00", "213.00", "208.50",
         "204.75", "-5.25", "-2.50%", "845,000", ["XD"]),
    ],
    "0820": [
        ("OGDC", "Oil & Gas Development Company Ltd.", "107.36", "107.50", "108.20", "106.10",
         "106.90", "-0.46", "-0.43%", "5,233,000", []),
        ("PPL", "Pakistan Petroleum Ltd.", "96.10", "96.00", "97.40", "95.30",
         "97.05", "+0.95", "0.99%", "4,120,500", []),
    ],
    "0821": [
        ("PSO", "Pakistan State Oil Company Ltd.", "168.40", "168.00", "169.90", "164.80",
         "165.30", "-3.10", "-1.84%", "987,650", []),
        ("SNGP", "Sui Northern Gas Pipelines Ltd.", "70.10", "70.00", "71.25", "69.80",
         "70.95", "+0.85", "1.21%", "1,802,400", []),
    ],
}


def generic_companies(code):
    """Two companies of a sector without real ones listed above."""
    number = code[2:]
    return [
        (f"SC{number}A", f"Sector {number} Alpha Ltd.", "10.00", "10.10", "10.50", "9.90",
         "10.25", "+0.25", "2.50%", "10,000", []),
        (f"SC{number}B", f"Sector {number} Beta Ltd.", "20.00", "20.00", "20.40", "19.60",
         "19.80", "-0.20", "-1.00%", "5,500", []),
    ]


def summary_table():
    rows = []
    for position, (code, name) in enumerate(SECTORS):
        advance, decline, unchange = position % 7, (position * 3) % 5, position % 3
        turnover = f"{(position + 1) * 1_234_567:,}"
        market_cap = f"{(position + 1) * 123.45:,.2f}"
        rows.append(
            f"        <tr><td>{code}</td><td>{name.replace('&', '&amp;')}</td>"
            f"<td>{advance}</td><td>{decline}</td><td>{unchange}</td>"
            f"<td>{turnover}</td><td>{market_cap}</td></tr>"
        )
    return "\n".join([
        '    <table class="tbl" id="sectorsTable">',
        '      <thead class="tbl__head">',
        "        <tr><th>Sector Code</th><th>Sector Name</th><th>Advance</th><th>Decline</th>"
        "<th>Unchange</th><th>Turnover</th><th>Market Cap. (B)</th></tr>",
        "      </thead>",
        '      <tbody class="tbl__body">',
        *rows,
        "      </tbody>",
        "    </table>",
    ])


def symbol_cell(symbol, tags):
    boxes = "".join(f'<div class="tag">{tag}</div>' for tag in tags)
    return (f'<td data-search="{symbol}"><a class="tbl__symbol" href="/company/{symbol}">'
            f"<strong>{symbol}</strong></a>{boxes}</td>")


def sector_table(code, name):
    rows = []
    for symbol, company, *numbers, tags in COMPANIES.get(code, generic_companies(code)):
        cells = "".join(f"<td>{value}</td>" for value in numbers)
        rows.append(f"        <tr>{symbol_cell(symbol, tags)}<td>{company.replace('&', '&amp;')}</td>{cells}</tr>")
    return "\n".join([
        '    <div class="sector">',
        f'    <table class="tbl" data-sector="{code}">',
        f"      <caption>{code} - {name.replace('&', '&amp;')}</caption>",
        '      <thead class="tbl__head">',
        "        <tr><th>SYMBOL</th><th>NAME</th><th>LDCP</th><th>OPEN</th><th>HIGH</th><th>LOW</th>"
        "<th>CURRENT</th><th>CHANGE</th><th>CHANGE (%)</th><th>VOLUME</th></tr>",
        "      </thead>",
        '      <tbody class="tbl__body">',
        *rows,
        "      </tbody>",
        "    </table>",
        "    </div>",
    ])


def page():
    return "\n".join([
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '  <meta charset="utf-8">',
        "  <title>Sector Summary | Pakistan Stock Exchange</title>",
        "</head>",
        "<body>",
        '  <div class="sectorSummary">',
        summary_table(),
        *(sector_table(code, name) for code, name in SECTORS),
        "  </div>",
        "</body>",
        "</html>",
        "",
    ])


if __name__ == "__main__":
    Path(__file__).with_name("sector_summary.html").write_text(page(), encoding="utf-8")
