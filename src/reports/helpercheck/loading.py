"""A host's helper module, imported afresh for each attempt: a helper that caches what
callers gave it must start each attack from the state a new process has."""

from __future__ import annotations

import importlib
import os
import sys
from pathlib import Path
from types import ModuleType

__all__ = ["HelperModuleLoader", "ImportFailed", "ModuleMissing"]


class ModuleMissing(Exception):
    """The module named cannot be found."""


class ImportFailed(Exception):
    """Importing the module raised."""


def _dotted_name(path: Path) -> tuple[Path, str]:
    """The folder to import from and the dotted name of the module file or package
    folder ``path``, climbing through parent folders that are packages, so that the
    module's relative imports work as in its application."""
    path = path.resolve()
    if path.is_dir():
        if not (path / "__init__.py").is_file():
            raise ModuleMissing(f"{path} is a folder without __init__.py")
        parts = [path.name]
    elif path.suffix == ".py" and path.is_file():
        parts = [] if path.stem == "__init__" else [path.stem]
    else:
        raise ModuleMissing(f"no module file {path}")
    folder = path.parent
    while (folder / "__init__.py").is_file():
        parts.insert(0, folder.name)
        folder = folder.parent
    return folder, ".".join(parts)


class HelperModuleLoader:
    """Imports the module named by a dotted name or by a path (a .py file or a package
    folder); ``fresh()`` imports it again, with every submodule of its own."""

    def __init__(self, target: str):
        self.target = target
        self._folder: str | None = None
        looks_like_path = target.endswith(".py") or os.sep in target or Path(target).is_dir()
        if looks_like_path:
            folder, self.name = _dotted_name(Path(target))
            self._folder = str(folder)
        else:
            self.name = target

    def __enter__(self) -> HelperModuleLoader:
        if self._folder is not None:
            sys.path.insert(0, self._folder)
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._forget()
        if self._folder is not None and self._folder in sys.path:
            sys.path.remove(self._folder)

    def _forget(self) -> None:
        for name in [name for name in sys.modules if self._is_own(name)]:
            del sys.modules[name]

    def _is_own(self, name: str) -> bool:
        return name == self.name or name.startswith(self.name + ".")

    def fresh(self) -> ModuleType:
        self._forget()
        try:
            return importlib.import_module(self.name)
        except ModuleNotFoundError as exc:
            if exc.name is not None and (self.name + ".").startswith(exc.name + "."):
                raise ModuleMissing(f"no module named {self.name!r}") from None
            raise ImportFailed(f"importing {self.name} failed: {exc}") from exc
        except Exception as exc:
            raise ImportFailed(
                f"importing {self.name} failed: {type(exc).__name__}: {exc}"
            ) from exc
