"""The package's version, whose one source is the version in pyproject.toml."""

import tomllib
from pathlib import Path


def _source_tree_version() -> str | None:
    """The version in the pyproject.toml beside this package folder, when it is orvandel's own.

    The path is resolved first: a package folder made of links to the source files
    (as the sanitizer build makes one) still finds the source tree.
    """
    pyproject = Path(__file__).resolve().parent.parent / "pyproject.toml"
    try:
        with pyproject.open("rb") as f:
            project = tomllib.load(f).get("project", {})
    except FileNotFoundError:
        return None
    if project.get("name") != "orvandel":
        return None
    return str(project["version"])


def package_version() -> str:
    """The source tree's version when run from one, else the installed distribution's.

    The source tree comes first, so that an older orvandel installed beside it cannot
    lend the developer tree its number. A copy of the package folder with neither says
    so in the version itself.
    """
    found = _source_tree_version()
    if found is not None:
        return found
    from importlib import metadata  # a tenth of the command line's start-up: only when it is needed

    try:
        return metadata.version("orvandel")
    except metadata.PackageNotFoundError:
        return "0+unknown"
