"""A client for controllers that serve the Kivo remote access protocol
(``kivo-run --serve``), over the kit's C interface with ctypes.

    with kivo_ga.Client("127.0.0.1", 5000) as plc:
        plc.write("Main.ramp", 50.0)
        plc.write_many({"Main.motor": {"level": 3}, ".gTotalCycles": 0})
        print(plc.read("Main.motor"), plc.read_many([".gTotalCycles", "Main.history"]))

Values have the Python type of their data type: bool for BOOL, int for the
integer and bit-string types and ENUM, float for REAL and LREAL, str for
STRING (latin-1) and WSTRING, datetime.timedelta for TIME, datetime.date,
datetime.time and datetime.datetime for DATE, TIME_OF_DAY and DATE_AND_TIME,
dict for structures and function blocks, list for arrays.

The shared library is found through the environment variable
KIVO_GA_CLIENT_LIBRARY, the system's library search, then beside the
kivo-ga of an installed kit on PATH.

A client is used by one thread at a time.
"""

from ._client import (
    Client,
    CommunicationError,
    DataType,
    ErrorCode,
    KivoGaError,
    RefusedError,
    State,
    UnknownVariableError,
    Variable,
)

__all__ = [
    "Client",
    "CommunicationError",
    "DataType",
    "ErrorCode",
    "KivoGaError",
    "RefusedError",
    "State",
    "UnknownVariableError",
    "Variable",
]
