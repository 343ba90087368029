"""Every shell and Python example of README.md and docs/*.md runs against one sample
warehouse and prints what its page says, so that no example goes stale.

A ```sh block is preceded by HTML comments that say what it must do:

    <!-- prints: (12 rows) -->            a line of its output (stdout or stderr) holds this;
                                         repeat the comment for more lines
    <!-- status: 3 -->                   its exit status (0 unless said)
    <!-- not run: starts a server -->    it is not run, and why

A block with neither ``prints`` nor ``not run`` fails the test. ``<!-- file: NAME -->``
before a block of another language writes that block into the page's working folder as
NAME, for the shell blocks after it (a page's blocks run in order, in one temporary folder
of the page's own). ``scripts/report X`` runs as the installed ``reports X``.

A ```python block runs too, in the same folder and order, unless it is marked ``not run``
or ``file``: its database URL written with ``...`` (``"postgresql+psycopg2://..."``) is
the sample's, in the driver the block names, and every DataFrame it leaves behind must
hold rows (a block that calls a report must leave one), so that an example whose
filters match nothing fails. The links between the pages must lead to a file, and a
heading, that exist.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from markdown_it import MarkdownIt

from reports import warehouse
from reports.cli.defaults import SAMPLE_SCALE, SAMPLE_SPAN_DAYS
from reports.database.pg import EmbeddedPostgres

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SHELLS = {"sh", "bash", "shell"}
MARK = re.compile(r"<!--\s*([a-z ]+?)\s*:\s*(.*?)\s*-->", re.DOTALL)
KINDS = {"prints", "status", "not run", "file"}
BIN = Path(sys.executable).parent
BLOCK_SECONDS = 600  # a loaded two-core machine runs a block of ten commands slowly


@dataclasses.dataclass
class Block:
    page: Path
    line: int  # 1-based, of the opening fence
    language: str
    text: str
    marks: list[tuple[str, str]]

    @property
    def name(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"

    def values(self, kind: str) -> list[str]:
        return [value for key, value in self.marks if key == kind]


def read_blocks(page: Path, text: str | None = None) -> list[Block]:
    """The fenced blocks of a page (or of ``text`` as that page) in order, each with the
    marks of the HTML comments right before it."""
    blocks: list[Block] = []
    comments: list[str] = []
    source = page.read_text(encoding="utf-8") if text is None else text
    for token in MarkdownIt().parse(source):
        if token.type == "html_block":
            comments.append(token.content)
        elif token.type == "fence":
            marks = [(key, value) for text in comments for key, value in MARK.findall(text)]
            language = token.info.split()[0] if token.info.strip() else ""
            blocks.append(Block(page, token.map[0] + 1, language, token.content, marks))
            comments = []
        elif token.type not in ("bullet_list_open", "list_item_open", "ordered_list_open"):
            comments = []
    return blocks


BLOCKS = [block for page in PAGES for block in read_blocks(page)]
SHELL_BLOCKS = [block for block in BLOCKS if block.language in SHELLS]
PYTHON_BLOCKS = [
    block for block in BLOCKS if block.language == "python" and not block.values("file")
]


def problems_of_marks(block: Block) -> list[str]:
    """What is wrong with a shell block's marks, empty when they say what it must do."""
    found = [f"unknown mark {key!r}" for key, _ in block.marks if key not in KINDS]
    if block.values("not run") and (block.values("prints") or block.values("status")):
        found.append("marked both 'not run' and what it prints")
    elif not block.values("not run") and not block.values("prints"):
        found.append("neither '<!-- prints: ... -->' nor '<!-- not run: why -->' before it")
    if any(not reason for reason in block.values("not run")):
        found.append("'not run' without a reason")
    if any(not status.isdigit() for status in block.values("status")):
        found.append("a status that is not a number")
    return found


@pytest.mark.parametrize("block", SHELL_BLOCKS, ids=lambda block: block.name)
def test_every_shell_example_says_what_it_must_do(block):
    assert problems_of_marks(block) == []


SAMPLE_PAGE = """\
<!-- prints: reports 0.1 -->
<!-- status: 0 -->
```sh
reports --version
```

<!-- prints: a mark for the block below the paragraph -->

A paragraph between.

```sh
reports --help
```

- a list item

  <!-- not run: starts a server -->
  ```bash
  reports web
  ```

<!-- file: reports.toml -->
```toml
[morning]
```
"""


def test_marks_are_read():
    # The checks above see a missing or a wrong mark, or they prove nothing.
    blocks = read_blocks(ROOT / "README.md", SAMPLE_PAGE)
    assert [(block.line, block.language, block.marks) for block in blocks] == [
        (3, "sh", [("prints", "reports 0.1"), ("status", "0")]),
        (11, "sh", []),
        (18, "bash", [("not run", "starts a server")]),
        (23, "toml", [("file", "reports.toml")]),
    ]
    assert blocks[2].text == "reports web\n"
    assert [len(problems_of_marks(block)) for block in blocks[:3]] == [0, 1, 0]

    def block(*marks):
        return Block(ROOT / "README.md", 1, "sh", "reports --version\n", list(marks))

    assert len(problems_of_marks(block(("print", "x"), ("prints", "y")))) == 1
    assert len(problems_of_marks(block(("prints", "x"), ("status", "three")))) == 1
    assert len(problems_of_marks(block(("not run", "why"), ("prints", "x")))) == 1


def _anchor(heading: str) -> str:
    """A heading's anchor as the forges make it: lower case, signs dropped, blanks to -."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def _links_and_anchors(page: Path) -> tuple[list[str], set[str]]:
    tokens = MarkdownIt().parse(page.read_text(encoding="utf-8"))
    links, anchors = [], set()
    for previous, token in zip([None, *tokens], tokens, strict=False):
        if token.type == "inline" and previous is not None and previous.type == "heading_open":
            anchors.add(_anchor(token.content))
        for child in token.children or []:
            if child.type in ("link_open", "image") and child.attrs:
                links.append(str(child.attrs.get("href") or child.attrs.get("src")))
    return links, anchors


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_links_lead_somewhere(page):
    broken = []
    for link in _links_and_anchors(page)[0]:
        if re.match(r"[a-z]+:", link):
            continue
        path, _, anchor = link.partition("#")
        target = (page.parent / path).resolve() if path else page
        if not target.exists():
            broken.append(link)
        elif anchor and target.suffix == ".md" and anchor not in _links_and_anchors(target)[1]:
            broken.append(link)
    assert broken == []


@pytest.fixture(scope="session")
def sample_url():
    assert (BIN / "reports").exists(), f"the command reports is not installed in {BIN}"
    with EmbeddedPostgres(dbname="docs") as pg:
        # The sample a first run of the command makes, so the pages show what users see.
        warehouse.fill(pg.engine, scale=SAMPLE_SCALE, span_days=SAMPLE_SPAN_DAYS)
        yield pg.url


def _environment(url: str, home: Path) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items() if not key.startswith("REPORTS_")}
    env.update(
        PATH=f"{BIN}{os.pathsep}{env.get('PATH', '/usr/bin:/bin')}",
        REPORTS_DATABASE_URL=url,
        HOME=str(home),
        XDG_CONFIG_HOME=str(home / ".config"),
        COLUMNS="100",
    )
    env.pop("PAGER", None)
    return env


# Runs a Python block (argv[1]) as a host would, on the sample (argv[2]), with the
# folder's own modules importable, and prints the rows of each DataFrame it made.
PYTHON_RUNNER = r"""
import os, re, sys
import pandas as pd
sys.path.insert(0, os.getcwd())
path, url = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as file:
    source = file.read()
named = lambda found: repr(found[1] + url[url.index("://"):])
source = re.sub(r"[\"'](postgresql(?:\+\w+)?)://\.\.\.[\"']", named, source)
space = {"__name__": "__main__"}
exec(compile(source, path, "exec"), space)
frames = [f"{name}={len(value)}" for name, value in space.items()
          if isinstance(value, pd.DataFrame)]
print("frames:", *frames)
"""


def _python_script(block: Block, url: str, folder: Path) -> list[str]:
    example = folder / f"example_{block.line}.py"
    example.write_text(block.text, encoding="utf-8")
    return [sys.executable, "-c", PYTHON_RUNNER, str(example), url]


def _run_page(page: Path, url: str, folder: Path) -> dict[str, subprocess.CompletedProcess]:
    """Runs the page's shell and Python blocks in order in ``folder``; the results by
    block name."""
    folder.mkdir(parents=True)
    env = _environment(url, folder)
    results = {}
    for block in read_blocks(page):
        for name in block.values("file"):
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_text(block.text, encoding="utf-8")
        if block.values("not run") or block.values("file"):
            continue
        if block.language == "python":
            argv = _python_script(block, url, folder)
        elif block.language in SHELLS and not problems_of_marks(block):
            script = re.sub(r"(?m)(^|[;&|(]\s*|\$\()scripts/report\b", r"\1reports", block.text)
            argv = ["bash", "-e", "-o", "pipefail", "-c", script]
        else:
            continue
        try:
            results[block.name] = subprocess.run(
                argv,
                cwd=folder,
                env=env,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                timeout=BLOCK_SECONDS,
            )
        except subprocess.TimeoutExpired as error:
            results[block.name] = subprocess.CompletedProcess(
                error.cmd, -1, "", f"timed out after {BLOCK_SECONDS} s"
            )
    return results


@pytest.fixture(scope="session")
def results(sample_url, tmp_path_factory):
    """Every page's shell blocks run, the pages side by side."""
    base = tmp_path_factory.mktemp("docs")
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        runs = [
            pool.submit(_run_page, page, sample_url, base / f"{index}-{page.stem}")
            for index, page in enumerate(PAGES)
        ]
        found: dict[str, subprocess.CompletedProcess] = {}
        for run in runs:
            found.update(run.result())
    return found


RUN_BLOCKS = [block for block in SHELL_BLOCKS if block.values("prints")]


@pytest.mark.parametrize("block", RUN_BLOCKS, ids=lambda block: block.name)
def test_shell_example_runs(block, results):
    result = results[block.name]
    output = result.stdout + result.stderr
    shown = f"{block.text}\n--- status {result.returncode}, output:\n{output[-3000:]}"
    assert result.returncode == int((block.values("status") or ["0"])[-1]), shown
    lines = output.splitlines()
    missing = [text for text in block.values("prints") if not any(text in line for line in lines)]
    assert missing == [], shown


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=lambda block: block.name)
def test_python_example_runs_and_returns_rows(block, results):
    if block.values("not run"):
        assert all(block.values("not run")), "'not run' without a reason"
        pytest.skip(block.values("not run")[0])
    result = results[block.name]
    output = result.stdout + result.stderr
    shown = f"{block.text}\n--- status {result.returncode}, output:\n{output[-3000:]}"
    assert result.returncode == 0, shown
    (line,) = [line for line in result.stdout.splitlines() if line.startswith("frames:")]
    rows = {name: int(count) for name, _, count in (f.partition("=") for f in line.split()[1:])}
    assert [name for name, count in rows.items() if count == 0] == [], shown
    if "_report(" in block.text:
        assert rows, f"the example calls a report but keeps no DataFrame\n{shown}"
    missing = [text for text in block.values("prints") if text not in output]
    assert missing == [], shown
