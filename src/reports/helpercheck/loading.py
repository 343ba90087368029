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
    folder); ``fresh()`` imports it again, together with the Python modules of its own
    folder that it imported (its submodules, or the siblings it takes helpers from),
    so that no state of an earlier attempt remains. Its parent packages and compiled
    modules are imported once."""

    def __init__(self, target: str):
        self.target = target
        self._folder: str | None = None
        looks_like_path = target.endswith(".py") or os.sep in target or Path(target).is_dir()
        if looks_like_path:
            folder, self.name = _dotted_name(Path(target))
            self._folder = str(folder)
        else:
            self.name = target
        self._own: set[str] = set()
        parts = self.name.split(".")
        self._parents = {".".join(parts[:k]) for k in range(1, len(parts))}

    def __enter__(self) -> HelperModuleLoader:
        if self._folder is not None:
            sys.path.insert(0, self._folder)
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._forget()
        if self._folder is not None and self._folder in sys.path:
            sys.path.remove(self._folder)

    def _forget(self) -> None:
        submodules = {name for name in sys.modules if name.startswith(self.name + ".")}
        for name in self._own | submodules | {self.name}:
            sys.modules.pop(name, None)

    def _note_own(self, before: set[str], module: ModuleType) -> None:
        """Adds the Python modules the import brought in from the module's folder."""
        location = getattr(module, "__file__", None)
        if location is None:
            return
        folder = os.path.dirname(os.path.abspath(location)) + os.sep
        for name in set(sys.modules) - before - self._parents:
            file = getattr(sys.modules[name], "__file__", None)
            if file and file.endswith(".py") and os.path.abspath(file).startswith(folder):
                self._own.add(name)

    def fresh(self) -> ModuleType:
        self._forget()
        before = set(sys.modules)
        try:
            module = importlib.import_module(self.name)
        except ModuleNotFoundError as exc:
            if exc.name is not None and (self.name + ".").startswith(exc.name + "."):
                raise ModuleMissing(f"no module named {self.name!r}") from None
            raise ImportFailed(f"importing {self.name} failed: {exc}") from exc
        except Exception as exc:
            raise ImportFailed(
                f"importing {self.name} failed: {type(exc).__name__}: {exc}"
            ) from exc
        self._note_own(before, module)
        return module
