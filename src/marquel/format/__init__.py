"""Records conversion, beautifying and display formatting of DataFrames."""
