"""Prints the README's host example (its first Python block), so that the typing checks
run on what a host developer copies, unchanged."""

import re
import sys

_BLOCK = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)

if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as readme:
        found = _BLOCK.search(readme.read())
    if found is None:
        sys.exit(f"readme_example: no Python block in {sys.argv[1]}")
    sys.stdout.write(found.group(1))
