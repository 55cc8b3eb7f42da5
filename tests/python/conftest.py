import sys
from pathlib import Path

# Import the host package from the source tree when it is not installed.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
