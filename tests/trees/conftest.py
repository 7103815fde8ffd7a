"""The tree tests import their NumPy references (drex_ref) from this folder."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
