"""Writes company_ogdc.html: a company page of the portal ("/company/OGDC")
shaped as the portal writes it: site header and menus, the quote panel (whose
own stats items and market tabs are not the equity profile), the profile
(business description, key people, address, website and further items), the
equity profile, the three announcement tab panels, the annual and quarterly
financials, the ratios, the payouts and the site footer.

The first announcements of each tab are fixed, for the tests: their document
cells mix relative, absolute and target-less links, anchors without
data-images, and one anchor carrying both attributes. The rest are random but
repeatable.

    .venv/bin/python tests/pages/make_company_page.py
"""

import random
from html import escape
from pathlib import Path

MENU = ["Market Summary", "Market Watch", "Trading Panel", "Indices", "Sector Summary",
        "Top Performers", "Historical Data", "Listed Companies", "Debt Market", "Announcements",
        "Downloads", "Daily Downloads", "Publications", "Symbols", "Screener", "Glossary"]

PEOPLE = [("Ahmed Hayat Lak", "CEO"), ("Zafar Masud", "Chairperson"),
          ("Muhammad Anas Farook", "Company Secretary"), ("Ahmad Lateef", "CFO"),
          ("Jahanzeb Durrani", "Director"), ("Momina Sajid", "Director")]

EQUITY = [("Market Cap (000's)", "853,961,212.50"), ("Shares", "4,300,928,400"),
          ("Free Float", "430,092,840"), ("Free Float %", "10.00%")]

QUOTE_STATS = [("Open", "198.25"), ("High", "201.80"), ("Low", "197.60"), ("Volume", "9,513,236"),
               ("LDCP", "198.01"), ("Circuit Breaker", "178.21 — 217.81"), ("1-Year Change", "41.27%")]

YEARS = ["2024", "2023", "2022", "2021"]
QUARTERS = ["Q1 2025", "Q4 2024", "Q3 2024", "Q2 2024"]
ANNUAL = [("Sales", ["461,622,131", "413,698,447", "335,451,017", "239,578,000"]),
          ("Total Income", ["259,718,001", "263,511,210", "180,612,882", "120,845,700"]),
          ("Profit after Taxation", ["208,966,412", "224,574,810", "139,627,345", "94,560,001"]),
          ("EPS", ["48.59", "52.22", "32.46", "21.99"])]
QUARTERLY = [("Sales", ["106,320,444", "118,505,116", "114,017,332", "113,480,019"]),
             ("Total Income", ["61,224,800", "64,002,919", "70,111,208", "66,840,118"]),
             ("Profit after Taxation", ["44,006,211", "48,390,771", "53,111,003", "51,920,417"]),
             ("EPS", ["10.23", "11.25", "12.35", "12.07"])]
RATIOS = [("Gross Profit Margin (%)", ["59.07", "65.65", "62.46", "58.90"]),
          ("Net Profit Margin (%)", ["45.27", "54.28", "41.62", "39.47"]),
          ("EPS Growth (%)", ["-6.95", "60.87", "47.61", "-2.38"]),
          ("PEG", ["-0.57", "0.10", "0.15", "-1.87"])]

# date, title, document cell: the first rows of each tab
FIXED_ANNOUNCEMENTS = [
    [("Oct 28, 2024", "Financial Results for the Quarter Ended September 30, 2024",
      '<a href="javascript:;" class="link" data-images="241028134501-1.gif">View</a>'
      ' - <a href="/download/document/241028134501.pdf" target="_blank">PDF</a>'),
     ("Sep 19, 2024", "Financial Results for the Year Ended June 30, 2024",
      '<a href="javascript:;" class="link" data-images="240919170012-1.gif">View</a>'
      ' - <a href="https://dps.psx.com.pk/download/document/240919170012.pdf" target="_blank">PDF</a>'),
     ("Apr 29, 2024", "Financial Results for the Quarter Ended March 31, 2024",
      '<a href="download/document/240429151133.pdf" target="_blank">PDF</a>')],
    [("Oct 21, 2024", "Board Meeting on October 28, 2024",
      '<a href="/download/document/241021112233.pdf">PDF</a>'),
     ("Sep 10, 2024", "Board Meeting on September 19, 2024",
      '<a data-images="240910093000-1.gif" href="/download/document/240910093000.pdf"'
      ' target="_blank">View</a>')],
    [("Nov 04, 2024", "Credit of Final Cash Dividend",
      '<a href="/download/document/241104101010.pdf" target="_self">PDF</a>'),
     ("Oct 31, 2024", "Transmission of Quarterly Report for the Period Ended September 30, 2024",
      '')],
]
GENERATED_ANNOUNCEMENTS = [24, 18, 36]
TITLES = [["Financial Results for the Quarter Ended {}", "Half Yearly Accounts for the Period Ended {}"],
          ["Board Meeting on {}", "Change in Date of Board Meeting to {}"],
          ["Material Information: Discovery Announced on {}", "Transmission of Annual Report {}",
           "Notice of Annual General Meeting to be held on {}", "Book Closure from {}"]]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def menu():
    items = "".join(f'<li class="menu__item"><a class="menu__link" href="/{name.lower().replace(" ", "-")}">'
                    f'{name}</a></li>' for name in MENU)
    return f"""<header class="header">
  <div class="header__brand"><a href="/"><img src="/images/logo.png" alt="PSX Data Portal"></a></div>
  <nav class="menu"><ul class="menu__list">{items}</ul></nav>
  <form class="header__search" action="/search"><input type="text" name="q" placeholder="Search symbol"></form>
</header>"""


def stats(pairs):
    return "".join(f'<div class="stats_item"><div class="stats_label">{escape(label)}</div>'
                   f'<div class="stats_value">{escape(value)}</div></div>' for label, value in pairs)


def quote():
    markets = "".join(f'<div class="tabs__panel" data-name="{market}"><div class="stats quote__stats">'
                      f'{stats(QUOTE_STATS)}</div></div>' for market in ("REG", "FUT", "CSF"))
    return f"""<div class="company__quote">
  <div class="quote__details">
    <div class="quote__name">Oil &amp; Gas Development Company Limited</div>
    <div class="quote__sector">OIL &amp; GAS EXPLORATION COMPANIES</div>
    <div class="quote__price"><div class="quote__close">Rs.200.06</div>
      <div class="quote__change change__text--pos"><div class="change__value">2.05</div>
      <div class="change__percent">(1.04%)</div></div></div>
  </div>
  <div class="tabs"><div class="tabs__list"><div class="tabs__list__item">REG</div>
    <div class="tabs__list__item">FUT</div><div class="tabs__list__item">CSF</div></div>{markets}</div>
</div>"""


def profile():
    people = "".join(f'<tr><td><strong>{escape(name)}</strong></td><td>{escape(title)}</td></tr>'
                     for name, title in PEOPLE)
    return f"""<div class="company__profile" id="profile">
  <div class="profile__item profile__item--decription">
    <div class="item__head">BUSINESS DESCRIPTION</div>
    <p>Oil and Gas Development Company Limited (OGDCL) is the national oil and gas company of
      Pakistan. It was incorporated on October 23, 1997 under the Companies Ordinance, 1984.
      The company is principally engaged in the <strong>exploration and development</strong> of oil and gas
      resources, including production and sale of oil and gas and related activities.</p>
  </div>
  <div class="profile__item profile__item--people">
    <div class="item__head">KEY PEOPLE</div>
    <table class="tbl"><tbody>{people}</tbody></table>
  </div>
  <div class="profile__items">
    <div class="profile__item">
      <div class="item__head">ADDRESS</div>
      <p>OGDCL House, Plot No. 3, F-6/G-6, Blue Area, Jinnah Avenue, Islamabad</p>
    </div>
    <div class="profile__item">
      <div class="item__head">WEBSITE</div>
      <p><a href="http://www.ogdcl.com" target="_blank">www.ogdcl.com</a></p>
    </div>
    <div class="profile__item">
      <div class="item__head">REGISTRAR</div>
      <p>CDC Share Registrar Services Limited, CDC House, 99-B, Block 'B', S.M.C.H.S., Karachi</p>
    </div>
    <div class="profile__item">
      <div class="item__head">AUDITOR</div>
      <p>A. F. Ferguson &amp; Co., Chartered Accountants</p>
    </div>
    <div class="profile__item">
      <div class="item__head">FISCAL YEAR END</div>
      <p>June</p>
    </div>
  </div>
</div>"""


def equity():
    return f"""<div class="company__equity" id="equity">
  <div class="item__head">EQUITY PROFILE</div>
  <div class="stats">{stats(EQUITY)}</div>
</div>"""


def generated_announcements(rng, tab, count):
    rows = []
    for _ in range(count):
        day = f"{rng.choice(MONTHS)} {rng.randint(1, 28):02d}, {rng.randint(2019, 2023)}"
        title = rng.choice(TITLES[tab]).format(day)
        ref = f"{rng.randint(190101000000, 231231235959)}"
        cell = (f'<a href="javascript:;" class="link" data-images="{ref}-1.gif">View</a>'
                f' - <a href="/download/document/{ref}.pdf" target="_blank">PDF</a>')
        rows.append((day, title, cell))
    return rows


def announcements(rng):
    names = ["Financial Results", "Board Meetings", "Others"]
    panels = []
    for tab, name in enumerate(names):
        rows = FIXED_ANNOUNCEMENTS[tab] + generated_announcements(rng, tab, GENERATED_ANNOUNCEMENTS[tab])
        body = "".join(f"<tr><td>{day}</td><td>{escape(title)}</td><td>{cell}</td></tr>"
                       for day, title, cell in rows)
        panels.append(f'<div class="tabs__panel" data-name="{name}"><table class="tbl">'
                      f'<thead><tr><th>Date</th><th>Title</th><th>Document</th></tr></thead>'
                      f'<tbody>{body}</tbody></table></div>')
    items = "".join(f'<div class="tabs__list__item">{name}</div>' for name in names)
    return f"""<div class="company__announcements" id="announcements">
  <div class="item__head">ANNOUNCEMENTS</div>
  <div class="tabs"><div class="tabs__list">{items}</div>
  {"".join(panels)}
  </div>
</div>"""


def figures(headings, rows):
    head = "".join(f"<th>{heading}</th>" for heading in ["", *headings])
    body = "".join("<tr><td>" + escape(label) + "</td>" + "".join(f"<td>{v}</td>" for v in values) + "</tr>"
                   for label, values in rows)
    return f'<table class="tbl"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def financials():
    return f"""<div class="company__financials" id="financials">
  <div class="item__head">FINANCIALS</div>
  <div class="tabs"><div class="tabs__list"><div class="tabs__list__item">Annual</div>
    <div class="tabs__list__item">Quarterly</div></div>
    <div class="tabs__panel" data-name="Annual">{figures(YEARS, ANNUAL)}</div>
    <div class="tabs__panel" data-name="Quarterly">{figures(QUARTERS, QUARTERLY)}</div>
  </div>
</div>
<div class="company__ratios">
  <div class="item__head">RATIOS</div>
  {figures(YEARS, RATIOS)}
</div>"""


def payouts(rng):
    rows = "".join(f"<tr><td>{rng.choice(MONTHS)} {rng.randint(1, 28):02d}, {year}</td><td>Quarterly</td>"
                   f"<td>{rng.randint(15, 90)}%(i) (D)</td><td>{rng.randint(1, 28):02d}/10/{year}</td></tr>"
                   for year in range(2024, 2014, -1))
    return f"""<div class="company__payouts" id="payouts">
  <div class="item__head">PAYOUTS</div>
  <table class="tbl"><thead><tr><th>Date</th><th>Financial Results</th><th>Details</th>
  <th>Book Closure</th></tr></thead><tbody>{rows}</tbody></table>
</div>"""


def footer():
    links = "".join(f'<li><a href="https://www.psx.com.pk/psx/{name.lower().replace(" ", "-")}">{name}</a></li>'
                    for name in MENU)
    return f"""<footer class="footer">
  <ul class="footer__links">{links}</ul>
  <div class="footer__copy">&copy; 2024 Pakistan Stock Exchange Limited. All rights reserved.</div>
</footer>"""


def page():
    rng = random.Random(20241104)
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>OGDC - Oil &amp; Gas Development Company Limited | PSX Data Portal</title>
<link rel="stylesheet" href="/css/app.css">
<script>window.dataLayer = window.dataLayer || []; function gtag(){{dataLayer.push(arguments);}}</script>
</head>
<body>
{menu()}
<div class="inner-content company">
{quote()}
{profile()}
{equity()}
{announcements(rng)}
{financials()}
{payouts(rng)}
</div>
{footer()}
<script src="/js/app.js"></script>
</body>
</html>
"""


if __name__ == "__main__":
    Path(__file__).with_name("company_ogdc.html").write_text(page(), encoding="utf-8")
