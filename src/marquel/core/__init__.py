"""Core services: HTTP access, parsing, normalising, cleaning and export."""
