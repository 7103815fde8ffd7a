"""A small mixed table for the general and adaptive fused fits: a continuous column leaning on the
label, an integer column, a categorical column (its numeric slot all zeros) and a noise column."""
import numpy as np

_rng = np.random.default_rng(0)
Y = _rng.integers(0, 2, 40)
X = np.column_stack([Y + _rng.normal(0, 1, 40), _rng.integers(0, 5, 40), np.zeros(40), _rng.normal(0, 1, 40)])
CATS = [None, None, np.array(["a", "b", "c"], dtype=object)[(_rng.integers(0, 3, 40) + Y) % 3], None]
IS_CAT = np.array([0, 0, 1, 0], np.uint8)
IS_INT = np.array([0, 1, 0, 0], np.uint8)
