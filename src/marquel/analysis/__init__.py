"""Analytics of price frames: statistics, performance ratios and insights."""

from .. import _modules_on_first_use

__getattr__, __dir__ = _modules_on_first_use(globals())
