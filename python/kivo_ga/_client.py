import ctypes
import datetime
import enum
import itertools
import re
import socket
import struct
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple

from ._native import MemInfo, lib


class DataType(enum.IntEnum):
    BOOL = 1
    SINT = 2
    INT = 3
    DINT = 4
    LINT = 5
    USINT = 6
    UINT = 7
    UDINT = 8
    ULINT = 9
    REAL = 10
    LREAL = 11
    STRING = 12
    BYTE = 13
    WORD = 14
    DWORD = 15
    LWORD = 16
    WSTRING = 17
    STRUCT = 18
    ARRAY = 19
    UDT = 20
    FB = 21
    TYPEID = 22
    ENUM = 23
    TIME = 24
    DATE = 25
    TIME_OF_DAY = 26
    DATE_AND_TIME = 27


class State(enum.IntEnum):
    """Device states: those the client sets itself, and those kivo-run answers."""

    def __str__(self) -> str:
        return self.name

    INITIAL = 1
    COMMUNICATION_FAILED = 11
    RUNNING = 100
    STOPPED = 101
    STATUS_FAILED = 2000


class ErrorCode(enum.IntEnum):
    """The outcome of an exchange, as the client's KivoGaClient_ErrorCode."""

    def __str__(self) -> str:
        return self.name

    NONE = 0
    COMMUNICATION = 1
    REFUSED = 2


class KivoGaError(Exception):
    """A failed call; code is its ErrorCode."""

    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = ErrorCode(code)


class CommunicationError(KivoGaError):
    """Connecting or an exchange failed (code 1). reason tells why a
    connection failed: "unresolved" (the host name), "refused" (nothing
    serves the port), "timeout" (no answer in time), "download" (connected,
    but the download failed); None for an exchange."""

    def __init__(self, message: str, reason: str = None):
        super().__init__(1, message)
        self.reason = reason


class RefusedError(KivoGaError):
    """The controller refused the request (code 2)."""

    def __init__(self, message: str):
        super().__init__(2, message)


class UnknownVariableError(LookupError):
    """A path that names no variable of the application."""


class Variable(NamedTuple):
    """A variable, member or array element and where its bytes lie."""

    path: str
    type: int  # a DataType value, or what the image says
    size: int
    section: int
    offset: int


class _Scalar(NamedTuple):
    type: int
    size: int
    at: int  # bytes from the start of the whole value


class _Struct(NamedTuple):
    members: List[tuple]  # (name, shape) in declaration order


class _Array(NamedTuple):
    lower: int
    elements: List[Any]  # shapes, one per index of this dimension


_PATH_PART = re.compile(r"\.?([A-Za-z_][A-Za-z0-9_]*)|\[([^\]]*)\]")


def _split_path(path: str) -> List[str]:
    """The components after the top-level variable: "name" or "[i,j]"."""
    parts, at = [], 0
    while at < len(path):
        m = _PATH_PART.match(path, at)
        if not m:
            raise UnknownVariableError(path)
        parts.append(m.group(1) if m.group(1) is not None else "[" + m.group(2) + "]")
        at = m.end()
    return parts


_INTEGERS = {
    DataType.SINT: "b", DataType.INT: "h", DataType.DINT: "i", DataType.LINT: "q",
    DataType.USINT: "B", DataType.UINT: "H", DataType.UDINT: "I", DataType.ULINT: "Q",
    DataType.BYTE: "B", DataType.WORD: "H", DataType.DWORD: "I", DataType.LWORD: "Q",
}
_ENUMS = {1: "b", 2: "h", 4: "i", 8: "q"}
_REALS = {DataType.REAL: "f", DataType.LREAL: "d"}


def _type_name(data_type: int) -> str:
    try:
        return DataType(data_type).name
    except ValueError:
        return str(data_type)


def _format(data_type: int, size: int):
    """The struct format of a scalar of that type and size, or None."""
    if data_type in _INTEGERS or data_type in _REALS:
        fmt = _INTEGERS.get(data_type) or _REALS[data_type]
        return fmt if struct.calcsize("<" + fmt) == size else None
    if data_type == DataType.ENUM:
        return _ENUMS.get(size)
    if data_type in (DataType.TIME, DataType.TIME_OF_DAY) and size == 8:
        return "q" if data_type == DataType.TIME else "Q"
    if data_type == DataType.DATE and size in (4, 8):
        return "I" if size == 4 else "Q"
    return None


def _unpack_date(v: int) -> datetime.date:
    return datetime.date(v >> 16 & 0xFFFF, v >> 8 & 0xFF, v & 0xFF)


def _unpack_tod(v: int) -> datetime.time:
    return datetime.time(v >> 32, v >> 24 & 0xFF, v >> 16 & 0xFF, (v & 0xFFFF) * 1000)


def _pack_date(d: datetime.date) -> int:
    return d.year << 16 | d.month << 8 | d.day


def _pack_tod(t: datetime.time) -> int:
    return t.hour << 32 | t.minute << 24 | t.second << 16 | t.microsecond // 1000


def decode(data_type: int, raw: bytes) -> Any:
    """The Python value of a variable's bytes."""
    size = len(raw)
    try:
        if data_type == DataType.BOOL and size == 1:
            return raw[0] != 0
        if data_type == DataType.STRING and size >= 1:
            return raw.split(b"\0", 1)[0].decode("latin-1")
        if data_type == DataType.WSTRING and size >= 2 and size % 2 == 0:
            units = raw.decode("utf-16-le", errors="replace")
            return units.split("\0", 1)[0]
        if data_type == DataType.DATE_AND_TIME and size == 16:
            tod, date = struct.unpack("<QQ", raw)
            return datetime.datetime.combine(_unpack_date(date), _unpack_tod(tod))
        fmt = _format(data_type, size)
        if fmt is not None:
            (v,) = struct.unpack("<" + fmt, raw)
            if data_type == DataType.TIME:
                return datetime.timedelta(microseconds=v)
            if data_type == DataType.DATE:
                return _unpack_date(v)
            if data_type == DataType.TIME_OF_DAY:
                return _unpack_tod(v)
            return v
    except ValueError:
        pass  # a date or time out of the calendar: show the bytes
    return bytes(raw)


def encode(data_type: int, size: int, value: Any) -> bytes:
    """The bytes of a value for a variable of that type and size. Raises
    ValueError or TypeError naming the value and the type when it does not
    fit."""
    name = _type_name(data_type)

    def does_not_fit():
        return ValueError(f"value {value!r} does not fit {name}")

    if data_type == DataType.BOOL and size == 1:
        if not isinstance(value, (bool, int)) or value not in (0, 1):
            raise does_not_fit()
        return bytes([1 if value else 0])
    if data_type in (DataType.STRING, DataType.WSTRING):
        if not isinstance(value, str) or "\0" in value:
            raise TypeError(f"{name} takes a str without NUL characters, not {value!r}")
        try:
            raw = value.encode("latin-1" if data_type == DataType.STRING else "utf-16-le")
        except UnicodeEncodeError:
            raise does_not_fit() from None
        unit = 1 if data_type == DataType.STRING else 2
        if len(raw) > size - unit:
            raise does_not_fit()
        return raw + bytes(size - len(raw))
    if data_type == DataType.DATE_AND_TIME and size == 16:
        if not isinstance(value, datetime.datetime):
            raise TypeError(f"{name} takes a datetime.datetime, not {value!r}")
        return struct.pack("<QQ", _pack_tod(value.time()), _pack_date(value.date()))
    fmt = _format(data_type, size)
    if fmt is None:
        if isinstance(value, (bytes, bytearray)) and len(value) == size:
            return bytes(value)
        raise TypeError(f"a {name} of {size} bytes takes bytes of that length, not {value!r}")
    if data_type == DataType.TIME:
        if isinstance(value, datetime.timedelta):
            value = (value.days * 86400 + value.seconds) * 1000000 + value.microseconds
    elif data_type == DataType.DATE:
        if not isinstance(value, datetime.date) or isinstance(value, datetime.datetime):
            raise TypeError(f"{name} takes a datetime.date, not {value!r}")
        value = _pack_date(value)
    elif data_type == DataType.TIME_OF_DAY:
        if not isinstance(value, datetime.time):
            raise TypeError(f"{name} takes a datetime.time, not {value!r}")
        value = _pack_tod(value)
    if fmt in "fd":
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError(f"{name} takes a number, not {value!r}")
    elif not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} takes an int, not {value!r}")
    try:
        return struct.pack("<" + fmt, value)
    except (struct.error, OverflowError):
        raise does_not_fit() from None


class _Block:
    """A KivoGaMemInfoList_t of ranges, released with the object."""

    def __init__(self, variables: Iterable[Variable]):
        self.handle = lib.KivoGaMemInfoList_create()
        if not self.handle:
            raise MemoryError("cannot create a range list")
        try:
            for v in variables:
                info = lib.KivoGaMemInfo_create()
                if not info:
                    raise MemoryError("cannot create a range")
                info.contents.memoryBase, info.contents.offset, info.contents.size = v.section, v.offset, v.size
                lib.KivoGaMemInfoList_add(self.handle, info)
        except BaseException:
            self.close()
            raise

    def close(self):
        lib.KivoGaMemInfoList_destroy(self.handle)
        self.handle = None


class Client:
    """One connection to a controller, with what it downloaded from it.
    Raises CommunicationError when it cannot connect or download, its
    reason telling a host name that does not resolve, a refused connection
    and a controller that does not take it within timeout seconds apart."""

    def __init__(self, host: str, port: int, timeout: float = 5.0):
        at = f"{host}:{port}"
        try:
            socket.getaddrinfo(host, int(port), type=socket.SOCK_STREAM)
        except socket.gaierror as e:
            raise CommunicationError(f"cannot resolve the name {host}: {e.strerror}", "unresolved") from None
        try:
            socket.create_connection((host, int(port)), timeout=timeout).close()
        except ConnectionRefusedError:
            raise CommunicationError(f"connection refused by {at} (is the controller serving there?)",
                                     "refused") from None
        except socket.timeout:
            raise CommunicationError(f"no answer from {at} within {timeout} s", "timeout") from None
        except OSError as e:
            raise CommunicationError(f"cannot connect to {at}: {e.strerror}", "refused") from None
        self._handle = lib.KivoGaClient_open(host.encode(), int(port))
        if not self._handle:
            raise CommunicationError(f"connected to {at} but could not download the application from it", "download")
        self._located = {}

    def close(self) -> None:
        """Closes the connection; the client cannot be used afterwards."""
        if self._handle:
            lib.KivoGaClient_close(self._handle)
            self._handle = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None):
            self.close()

    def _client(self):
        if not self._handle:
            raise CommunicationError("the client is closed")
        return self._handle

    @property
    def device_name(self) -> str:
        return lib.KivoGaClient_deviceName(self._client()).decode("latin-1")

    @property
    def device_version(self) -> str:
        return lib.KivoGaClient_deviceVersion(self._client()).decode("latin-1")

    @property
    def connected(self) -> bool:
        return bool(self._handle) and lib.KivoGaClient_isConnected(self._handle)

    def variables(self) -> List[Variable]:
        """The top-level variables: globals, persistent globals, then each
        program's, as declared (arrays and named types not resolved)."""
        c = self._client()
        out = []
        for i in range(lib.KivoGaClient_variableCount(c)):
            v = lib.KivoGaClient_variable(c, i)
            out.append(Variable(lib.KivoGaVariable_name(v).decode("latin-1"), lib.KivoGaVariable_dataType(v),
                                lib.KivoGaVariable_size(v), lib.KivoGaClient_memoryBase(c, v),
                                lib.KivoGaClient_variableOffset(c, v)))
        return out

    def locate(self, path: str) -> Variable:
        """The variable a path names, with its resolved type; raises
        UnknownVariableError. Kept for later calls."""
        found = self._located.get(path)
        if found is None:
            info, data_type = MemInfo(), ctypes.c_uint32()
            if not lib.KivoGaClient_find(self._client(), path.encode("latin-1"), ctypes.byref(info),
                                         ctypes.byref(data_type)):
                raise UnknownVariableError(path)
            found = Variable(path, data_type.value, info.size, info.memoryBase, info.offset)
            self._located[path] = found
        return found

    def _tag(self, path: str):
        """The client's variable node a path ends at, and how many of its
        array dimensions the path's last subscripts gave."""
        c = self._client()
        lowered = path.lower()
        top = None
        for i in range(lib.KivoGaClient_variableCount(c)):
            v = lib.KivoGaClient_variable(c, i)
            name = lib.KivoGaVariable_name(v).decode("latin-1").lower()
            if lowered == name or lowered.startswith(name) and lowered[len(name)] in ".[":
                if top is None or len(name) > len(top[1]):
                    top = (v, name)
        if top is None:
            raise UnknownVariableError(path)
        node, given = top[0], 0
        for part in _split_path(path[len(top[1]):]):
            node = self._resolved(node, given)
            if part.startswith("["):
                if lib.KivoGaVariable_dataType(node) != DataType.ARRAY:
                    raise UnknownVariableError(path)
                given += len(part.split(","))
                continue
            given = 0
            for k in range(lib.KivoGaVariable_childCount(node)):
                child = lib.KivoGaVariable_child(node, k)
                if lib.KivoGaVariable_name(child).decode("latin-1").lower() == part.lower():
                    node = child
                    break
            else:
                raise UnknownVariableError(path)
        return node, given

    @staticmethod
    def _resolved(node, given: int = 0):
        """Named types resolved to what they name, and an array whose
        subscripts were all given to its element."""
        while True:
            kind = lib.KivoGaVariable_dataType(node)
            child = lib.KivoGaVariable_child(node, 0) if lib.KivoGaVariable_childCount(node) else None
            if kind == DataType.UDT and child:
                node = child
            elif kind == DataType.ARRAY and child and given and given >= lib.KivoGaVariable_dimensionCount(node):
                node, given = child, 0
            else:
                return node

    def _shape(self, path: str, root: Variable, node=None, given: int = 0):
        """How the value at path lies in the bytes of root: nested
        structures and arrays down to the scalars."""
        if node is None:
            node, given = self._tag(path)
        node = self._resolved(node, given)
        kind = lib.KivoGaVariable_dataType(node)
        if kind in (DataType.STRUCT, DataType.FB) and lib.KivoGaVariable_childCount(node):
            members = []
            for k in range(lib.KivoGaVariable_childCount(node)):
                child = lib.KivoGaVariable_child(node, k)
                name = lib.KivoGaVariable_name(child).decode("latin-1")
                members.append((name, self._shape(f"{path}.{name}", root, child)))
            return _Struct(members)
        if kind == DataType.ARRAY and lib.KivoGaVariable_childCount(node):
            dims = [lib.KivoGaVariable_dimension(node, d) for d in range(lib.KivoGaVariable_dimensionCount(node))]
            dims = dims[given:]
            if dims:
                return self._array(path, root, node, dims, [], given)
        v = self.locate(path)
        return _Scalar(v.type, v.size, v.offset - root.offset)

    def _array(self, path, root, node, dims, indices, given):
        d = dims[0]
        elements = []
        for i in range(d.lower, d.upper + 1):
            if len(dims) > 1:
                elements.append(self._array(path, root, node, dims[1:], indices + [i], given))
            else:
                # The subscripts given in the path and these go in one list.
                head, sep, last = path.rpartition("[") if given else (path, "", "")
                index = ",".join(str(k) for k in indices + [i])
                element = f"{head}[{last[:-1]},{index}]" if given else f"{path}[{index}]"
                elements.append(self._shape(element, root))
        return _Array(d.lower, elements)

    def _located_shape(self, path: str):
        key = ("shape", path)
        found = self._located.get(key)
        if found is None:
            root = self.locate(path)
            found = (root, self._shape(path, root))
            self._located[key] = found
        return found

    @staticmethod
    def _decode_shape(shape, raw: bytes) -> Any:
        if isinstance(shape, _Scalar):
            return decode(shape.type, raw[shape.at:shape.at + shape.size])
        if isinstance(shape, _Struct):
            return {name: Client._decode_shape(member, raw) for name, member in shape.members}
        return [Client._decode_shape(element, raw) for element in shape.elements]

    @staticmethod
    def _encode_shape(shape, value: Any, raw: bytearray, path: str) -> None:
        """Writes value into raw where shape says; a dict names the members
        it changes, a list gives every element."""
        if isinstance(shape, _Scalar):
            raw[shape.at:shape.at + shape.size] = encode(shape.type, shape.size, value)
        elif isinstance(shape, _Struct):
            if not isinstance(value, Mapping):
                raise TypeError(f"{path} is a structure: it takes a dict of members, not {value!r}")
            names = {name.lower(): (name, member) for name, member in shape.members}
            for key, member_value in value.items():
                found = names.get(str(key).lower())
                if found is None:
                    raise UnknownVariableError(f"{path}.{key}")
                Client._encode_shape(found[1], member_value, raw, f"{path}.{found[0]}")
        else:
            if isinstance(value, (str, bytes, bytearray, Mapping)) or not hasattr(value, "__len__"):
                raise TypeError(f"{path} is an array: it takes a list, not {value!r}")
            if len(value) != len(shape.elements):
                raise ValueError(f"{path} has {len(shape.elements)} elements, not {len(value)}")
            for k, (element, element_value) in enumerate(zip(shape.elements, value)):
                Client._encode_shape(element, element_value, raw, f"{path}[{shape.lower + k}]")

    def _check(self, what: str) -> None:
        result = lib.KivoGaClient_lastExchange(self._client())
        if result == 2:
            raise RefusedError(f"the controller refused {what}")
        if result != 0:
            raise CommunicationError(f"{what} failed")

    def _bytes(self, v: Variable) -> bytes:
        at = lib.KivoGaClient_get(self._client(), v.section, v.offset)
        return ctypes.string_at(at, v.size) if v.size else b""

    def read(self, path: str) -> Any:
        """Fetches one variable in one exchange: a structure or a function
        block as a dict of its members, an array as a list (nested per
        dimension), anything else as its Python type."""
        return self.read_many([path])[0]

    def read_many(self, paths: Iterable[str]) -> List[Any]:
        """Fetches every variable in one block exchange; values in path order."""
        shaped = [self._located_shape(p) for p in paths]
        wanted = [root for root, _ in shaped if root.size]
        if wanted:
            block = _Block(wanted)
            try:
                lib.KivoGaClient_synch(self._client(), block.handle, True)
                self._check("the read" if len(shaped) == 1 else "the block read")
            finally:
                block.close()
        return [self._decode_shape(shape, self._bytes(root)) for root, shape in shaped]

    def write(self, path: str, value: Any) -> None:
        """Writes one variable in one exchange, as write_many."""
        self.write_many({path: value})

    def write_many(self, values: Mapping[str, Any]) -> None:
        """Writes every variable in one block exchange, checked whole before
        anything is sent (ValueError, TypeError, UnknownVariableError): a
        structure takes a dict of the members it changes (the others keep
        their values, read first), an array a list of all its elements."""
        items = [(path, value) + self._located_shape(path) for path, value in dict(values).items()]
        composite = [root for _, value, root, shape in items if not isinstance(shape, _Scalar) and root.size]
        if composite:
            block = _Block(composite)
            try:
                lib.KivoGaClient_synch(self._client(), block.handle, True)
                self._check("the read before the write")
            finally:
                block.close()
        encoded = []
        for path, value, root, shape in items:
            raw = bytearray(self._bytes(root)) if not isinstance(shape, _Scalar) else bytearray(root.size)
            self._encode_shape(shape, value, raw, path)
            encoded.append((root, bytes(raw)))
        targets = [root for root, raw in encoded if root.size]
        if not targets:
            return
        for root, raw in encoded:
            if root.size:
                buffer = ctypes.create_string_buffer(raw, len(raw))
                if not lib.KivoGaClient_set(self._client(), root.section, root.offset, buffer, root.size):
                    raise CommunicationError(f"cannot place the value of {root.path} in the client's mirror")
        block = _Block(targets)
        try:
            lib.KivoGaClient_synch(self._client(), block.handle, False)
            self._check("the write" if len(targets) == 1 else "the block write")
        finally:
            block.close()

    def start(self) -> None:
        """Lets the programs run."""
        lib.KivoGaClient_start(self._client())
        self._check("start")

    def stop(self) -> None:
        """Pauses the programs; their memory stays."""
        lib.KivoGaClient_stop(self._client())
        self._check("stop")

    def status(self) -> State:
        """The controller's state (State.RUNNING, State.STOPPED, or its own
        value as a bare number when State has no name for it); raises
        CommunicationError when the request failed."""
        state = lib.KivoGaClient_deviceStatus(self._client())
        if state in (State.STATUS_FAILED, State.COMMUNICATION_FAILED):
            raise CommunicationError("the status request failed")
        try:
            return State(state)
        except ValueError:
            return state
