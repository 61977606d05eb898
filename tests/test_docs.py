"""Every code block of the guides in docs/ runs: the blocks of one file in order, in one
namespace, as a reader would paste them. A failing block's traceback names its file and line.
Where the [distributed] extra is missing, the blocks that import Dask are left out and the test
reports them as skipped after running the others.

CI also type-checks each guide's code strictly, as `script` joins it (`.ci/run`), in a venv
with the extra."""

import importlib.util
import pathlib
import re
import subprocess
import sys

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


# docs/performance.md shows the bench's output and the commands that print it: its blocks are
# output and shell, not code to run (test_output_pages_hold_no_code checks that they stay so).
OUTPUT_PAGES = [DOCS / "performance.md"]
GUIDES = sorted(path for path in DOCS.glob("*.md") if path not in OUTPUT_PAGES)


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


# The pages a reader follows links between: the README and everything in docs/.
PAGES = [DOCS.parent / "README.md", *sorted(DOCS.glob("*.md"))]
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.+?) *#*$", re.MULTILINE)


def prose(path):
    """The page's text without its fenced blocks (whose '#' lines are comments, not headings)."""
    return FENCE.sub("", path.read_text())


def anchors(path):
    """The ids a Markdown renderer gives the page's headings: lower case, punctuation but '-'
    and '_' dropped, spaces as '-', and '-1', '-2', ... after a repeated one."""
    seen, ids = {}, set()
    for heading in HEADING.findall(prose(path)):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        ids.add(f"{slug}-{count}" if count else slug)
    return ids


def test_output_pages_hold_no_code():
    for path in OUTPUT_PAGES:
        languages = {language for language, _, _ in code_blocks(path)}
        assert "text" in languages and languages <= {"text", "sh"}, (path.name, languages)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_links_lead_to_existing_files_and_headings(page):
    broken = []
    for target in LINK.findall(prose(page)):
        if re.match(r"[a-z]+:", target):
            continue  # a URL: not checked offline
        file, _, anchor = target.partition("#")
        linked = (page.parent / file).resolve() if file else page
        if not linked.exists() or (anchor and anchor not in anchors(linked)):
            broken.append(target)
    assert not broken, f"{page.name}: {broken}"


def test_bench_commands_use_options_the_scripts_have():
    # Each `python bench/X.py --option` of a shell block against X.py's --help.
    commands = [line for page in PAGES for language, _, code in code_blocks(page)
                if language == "sh" for line in code.splitlines() if "bench/" in line]
    assert commands
    scripts = {}
    for line in commands:
        script_path, options = re.search(r"python (bench/\S+\.py)([^#]*)", line).groups()
        scripts.setdefault(script_path, set()).update(re.findall(r"--[\w-]+", options))
    for script_path, options in scripts.items():
        result = subprocess.run([sys.executable, str(DOCS.parent / script_path), "--help"],
                                capture_output=True, text=True, timeout=60, check=False)
        assert result.returncode == 0, result.stderr
        listed = set(re.findall(r"--[\w-]+", result.stdout))
        assert options <= listed, (script_path, options - listed)
