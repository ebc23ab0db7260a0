"""The C interface of kivo-ga-client as ctypes declarations."""

import ctypes
import ctypes.util
import os


class MemInfo(ctypes.Structure):
    _fields_ = [("memoryBase", ctypes.c_uint32), ("offset", ctypes.c_uint32), ("size", ctypes.c_uint32)]


_ClientP = ctypes.c_void_p
_VariableP = ctypes.c_void_p
_ListP = ctypes.c_void_p

# name: (result, argument types)
_FUNCTIONS = {
    "KivoGaClient_open": (_ClientP, [ctypes.c_char_p, ctypes.c_int]),
    "KivoGaClient_close": (None, [_ClientP]),
    "KivoGaClient_isConnected": (ctypes.c_bool, [_ClientP]),
    "KivoGaClient_start": (ctypes.c_int, [_ClientP]),
    "KivoGaClient_stop": (ctypes.c_int, [_ClientP]),
    "KivoGaClient_deviceStatus": (ctypes.c_uint32, [_ClientP]),
    "KivoGaClient_deviceName": (ctypes.c_char_p, [_ClientP]),
    "KivoGaClient_deviceVersion": (ctypes.c_char_p, [_ClientP]),
    "KivoGaClient_variableCount": (ctypes.c_int, [_ClientP]),
    "KivoGaClient_variable": (_VariableP, [_ClientP, ctypes.c_int]),
    "KivoGaClient_variableOffset": (ctypes.c_uint, [_ClientP, _VariableP]),
    "KivoGaClient_memoryBase": (ctypes.c_uint, [_ClientP, _VariableP]),
    "KivoGaClient_lastExchange": (ctypes.c_int, [_ClientP]),
    "KivoGaClient_synch": (ctypes.c_int, [_ClientP, _ListP, ctypes.c_bool]),
    "KivoGaClient_get": (ctypes.c_void_p, [_ClientP, ctypes.c_uint, ctypes.c_uint]),
    "KivoGaClient_read": (ctypes.c_void_p, [_ClientP, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]),
    "KivoGaClient_write": (ctypes.c_int, [_ClientP, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_uint]),
    "KivoGaClient_find": (
        ctypes.c_bool,
        [_ClientP, ctypes.c_char_p, ctypes.POINTER(MemInfo), ctypes.POINTER(ctypes.c_uint32)],
    ),
    "KivoGaVariable_name": (ctypes.c_char_p, [_VariableP]),
    "KivoGaVariable_dataType": (ctypes.c_uint32, [_VariableP]),
    "KivoGaVariable_size": (ctypes.c_uint, [_VariableP]),
    "KivoGaMemInfo_create": (ctypes.POINTER(MemInfo), []),
    "KivoGaMemInfoList_create": (_ListP, []),
    "KivoGaMemInfoList_destroy": (None, [_ListP]),
    "KivoGaMemInfoList_add": (None, [_ListP, ctypes.POINTER(MemInfo)]),
}


def _load():
    path = os.environ.get("KIVO_GA_CLIENT_LIBRARY") or ctypes.util.find_library("kivo-ga-client")
    if not path:
        path = "libkivo-ga-client.so"
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(f"cannot load the remote access client library {path!r}: {e}") from e
    for name, (result, arguments) in _FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


lib = _load()
