"""The C interface of kivo-ga-client as ctypes declarations."""

import ctypes
import ctypes.util
import glob
import os
import shutil


class Dimension(ctypes.Structure):
    _fields_ = [("lower", ctypes.c_int32), ("upper", ctypes.c_int32)]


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
    "KivoGaClient_set": (ctypes.c_int, [_ClientP, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_uint]),
    "KivoGaClient_write": (ctypes.c_int, [_ClientP, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_uint]),
    "KivoGaClient_find": (
        ctypes.c_bool,
        [_ClientP, ctypes.c_char_p, ctypes.POINTER(MemInfo), ctypes.POINTER(ctypes.c_uint32)],
    ),
    "KivoGaVariable_name": (ctypes.c_char_p, [_VariableP]),
    "KivoGaVariable_dataType": (ctypes.c_uint32, [_VariableP]),
    "KivoGaVariable_size": (ctypes.c_uint, [_VariableP]),
    "KivoGaVariable_childCount": (ctypes.c_int, [_VariableP]),
    "KivoGaVariable_child": (_VariableP, [_VariableP, ctypes.c_int]),
    "KivoGaVariable_dimensionCount": (ctypes.c_int, [_VariableP]),
    "KivoGaVariable_dimension": (Dimension, [_VariableP, ctypes.c_int]),
    "KivoGaMemInfo_create": (ctypes.POINTER(MemInfo), []),
    "KivoGaMemInfoList_create": (_ListP, []),
    "KivoGaMemInfoList_destroy": (None, [_ListP]),
    "KivoGaMemInfoList_add": (None, [_ListP, ctypes.POINTER(MemInfo)]),
}


def _beside_the_tools():
    """The library of the kit whose kivo-ga is on PATH: PREFIX/bin/kivo-ga
    beside PREFIX/lib/libkivo-ga-client.so.0 (or lib64, lib/<multiarch>)."""
    tool = shutil.which("kivo-ga")
    if not tool:
        return None
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(tool)))
    for pattern in ("lib", "lib64", "lib/*-linux-gnu*"):
        for folder in sorted(glob.glob(os.path.join(prefix, pattern))):
            candidate = os.path.join(folder, "libkivo-ga-client.so.0")
            if os.path.isfile(candidate):
                return candidate
    return None


def _load():
    path = (os.environ.get("KIVO_GA_CLIENT_LIBRARY") or ctypes.util.find_library("kivo-ga-client")
            or _beside_the_tools() or "libkivo-ga-client.so.0")
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(f"cannot load the remote access client library {path!r}: {e} (put the bin folder of an "
                          "installed Kivo kit on PATH, or name the library's file in KIVO_GA_CLIENT_LIBRARY)") from e
    for name, (result, arguments) in _FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


lib = _load()
