"""Analytics of price frames: statistics, performance ratios and insights."""
