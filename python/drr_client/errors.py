"""What can go wrong between a client and a DRR server."""


class DrrError(Exception):
    """Base of every error of this package."""


class NoServerError(DrrError, ConnectionError):
    """Nothing listens at the address, or the host cannot be reached."""


class NoReplyError(DrrError):
    """The server closed the connection without a byte: it refused the command.

    Its console says why (no CT loaded, a folder it cannot read, bad parameters).
    """


class ShortReplyError(DrrError):
    """The reply does not have the size the request asks for."""
