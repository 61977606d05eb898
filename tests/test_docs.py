"""Every code block of the guides in docs/ runs: the blocks of one file in order, in one
namespace, as a reader would paste them. A failing block's traceback names its file and line.

CI also type-checks each guide's code strictly, as `script` joins it (`.ci/run`)."""

import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def code_blocks(path):
    """(language, first line number, code) of each fenced block of a Markdown file."""
    text = path.read_text()
    for match in FENCE.finditer(text):
        first_line = text.count("\n", 0, match.start(2)) + 1
        yield match.group(1).strip(), first_line, match.group(2)


def script(path):
    """The file's code blocks as one script, each statement on its own line number in the file:
    blank lines stand for the prose and the fences between blocks."""
    parts, lines = [], 0
    for _, first_line, code in code_blocks(path):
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
    exec(compile(script(path), str(path), "exec"), {"__name__": f"docs.{path.stem}"})
