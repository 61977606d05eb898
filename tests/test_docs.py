"""Every code block of the guides in docs/ runs: the blocks of one file in order, in one
namespace, as a reader would paste them. A failing block's traceback names its file and line.
Where the [distributed] extra is missing, the blocks that import Dask are left out and the test
reports them as skipped after running the others.

CI also type-checks each guide's code strictly, as `script` joins it (`.ci/run`), in a venv
with the extra."""

import importlib.util
import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
IMPORTS_DASK = re.compile(r"^\s*(?:import|from)\s+(?:dask|distributed)\b", re.MULTILINE)
HAS_DISTRIBUTED = importlib.util.find_spec("distributed") is not None


def code_blocks(path):
    """(language, first line number, code) of each fenced block of a Markdown file."""
    text = path.read_text()
    for match in FENCE.finditer(text):
        first_line = text.count("\n", 0, match.start(2)) + 1
        yield match.group(1).strip(), first_line, match.group(2)


def imports_dask(code):
    return IMPORTS_DASK.search(code) is not None


def script(path, with_dask=True):
    """The file's code blocks as one script, each statement on its own line number in the file:
    blank lines stand for the prose and the fences between blocks, and for the blocks that
    import Dask unless with_dask."""
    parts, lines = [], 0
    for _, first_line, code in code_blocks(path):
        if not with_dask and imports_dask(code):
            continue
        parts.append("\n" * (first_line - 1 - lines) + code)
        lines = first_line - 1 + code.count("\n")
    return "".join(parts)


GUIDES = sorted(DOCS.glob("*.md"))


def test_there_is_a_guide():
    assert GUIDES


@pytest.mark.parametrize("path", GUIDES, ids=lambda p: p.name)
def test_guide_code_blocks_run(path):
    blocks = list(code_blocks(path))
    assert blocks, f"{path.name} has no code block"
    # Only runnable blocks: a shell or output block would be shown without being checked.
    assert [language for language, _, _ in blocks] == ["python"] * len(blocks)
    exec(compile(script(path, with_dask=HAS_DISTRIBUTED), str(path), "exec"),
         {"__name__": f"docs.{path.stem}"})
    left_out = sum(imports_dask(code) for _, _, code in blocks)
    if left_out and not HAS_DISTRIBUTED:
        pytest.skip(f"the other blocks ran; {left_out} block(s) that import Dask need the "
                    "[distributed] extra")
