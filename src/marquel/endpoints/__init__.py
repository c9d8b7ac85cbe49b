"""One module per data set of the portal."""
