"""Copy the docstrings that orvandel._detector registers into its stub, orvandel/_detector.pyi.

The native module is the one source of its docstrings: help() and the IDE
show the same text. Run after a build that changed one of them:

    python3 tools/stub_docstrings.py          rewrite the stub
    python3 tools/stub_docstrings.py --check  exit 1, listing the names, when it is stale

The signatures and types in the stub stay hand-written.
"""

import argparse
import ast
import importlib
import inspect
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "orvandel" / "_detector.pyi"


def registered(obj: object) -> str:
    """The docstring a pybind11 function was registered with: what follows its signature line."""
    return inspect.cleandoc((obj.__doc__ or "").partition("\n")[2])


def quoted(text: str, indent: str) -> list[str]:
    lines = text.splitlines()
    body = [f"{indent}{line}".rstrip() for line in lines[1:]]
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""{lines[0]}', *body, f'{indent}"""']


def rewritten(stub_text: str, module: object) -> tuple[str, list[str]]:
    """The stub with every function's docstring replaced by the native one, and the names that changed."""
    lines = stub_text.splitlines()
    tree = ast.parse(stub_text)
    edits: list[tuple[int, int, list[str]]] = []
    changed: list[str] = []
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef) or not hasattr(module, node.name):
            continue
        native = registered(getattr(module, node.name))
        first = node.body[0]
        if not native or not (isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)):
            continue
        if ast.get_docstring(node) != native:
            changed.append(node.name)
            indent = " " * first.col_offset
            assert first.end_lineno is not None
            edits.append((first.lineno - 1, first.end_lineno, quoted(native, indent)))
    for start, end, new in sorted(edits, reverse=True):
        lines[start:end] = new
    return "\n".join(lines) + "\n", changed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only say whether the stub is up to date")
    args = parser.parse_args()
    module = importlib.import_module("orvandel._detector")
    text, changed = rewritten(STUB.read_text(), module)
    if args.check:
        if changed:
            print(f"{STUB.name}: stale docstrings: {', '.join(changed)}", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text)
    print(f"{STUB.name}: {len(changed)} docstrings rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main())
