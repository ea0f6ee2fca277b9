"""Client of the DRR server: load a CT series, render DRRs as numpy arrays."""

from .client import DrrClient, DrrPool
from .errors import DrrError, NoReplyError, NoServerError, ShortReplyError

__all__ = ["DrrClient", "DrrPool", "DrrError", "NoServerError", "NoReplyError", "ShortReplyError"]
