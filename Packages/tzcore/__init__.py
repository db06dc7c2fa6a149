"""IANA time zones as datetime.tzinfo objects, over the _tzcore extension."""

from _tzcore import TzCore

from ._common import TzCoreNotFoundError
from ._tzpath import TZPATH, find_tzfile, set_search_path

__all__ = ["TzCore", "TzCoreNotFoundError", "TZPATH", "find_tzfile", "set_search_path"]
