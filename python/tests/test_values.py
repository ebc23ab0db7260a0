"""Python values and the bytes of their data types, without a controller."""

import datetime

import pytest

from kivo_ga import DataType
from kivo_ga._client import decode, encode

ROUND_TRIPS = [
    (DataType.BOOL, 1, True, b"\x01"),
    (DataType.SINT, 1, -128, b"\x80"),
    (DataType.INT, 2, -2, b"\xfe\xff"),
    (DataType.UDINT, 4, 4294967295, b"\xff\xff\xff\xff"),
    (DataType.LWORD, 8, 1, b"\x01" + bytes(7)),
    (DataType.REAL, 4, 1.5, b"\x00\x00\xc0\x3f"),
    (DataType.LREAL, 8, -2.0, b"\x00" * 7 + b"\xc0"),
    (DataType.ENUM, 2, 3, b"\x03\x00"),
    (DataType.STRING, 5, "ab\xe9", b"ab\xe9\x00\x00"),
    (DataType.WSTRING, 8, "\xe9\U0001F600", b"\xe9\x00\x3d\xd8\x00\xde\x00\x00"),
    (DataType.TIME, 8, datetime.timedelta(milliseconds=-1500), (-1500000).to_bytes(8, "little", signed=True)),
    (DataType.DATE, 8, datetime.date(2024, 3, 15), bytes([15, 3, 0xE8, 0x07, 0, 0, 0, 0])),
    (DataType.DATE, 4, datetime.date(2024, 2, 29), bytes([29, 2, 0xE8, 0x07])),
    (DataType.TIME_OF_DAY, 8, datetime.time(13, 45, 30, 250000), bytes([0xFA, 0, 30, 45, 13, 0, 0, 0])),
    (DataType.DATE_AND_TIME, 16, datetime.datetime(2024, 3, 15, 13, 45),
     bytes([0, 0, 0, 45, 13, 0, 0, 0, 15, 3, 0xE8, 0x07, 0, 0, 0, 0])),
    (DataType.STRUCT, 3, b"\x01\x02\x03", b"\x01\x02\x03"),
    (DataType.DINT, 2, b"\x01\x02", b"\x01\x02"),  # a size that is not the type's: bytes
]


@pytest.mark.parametrize("data_type,size,value,raw", ROUND_TRIPS)
def test_values_round_trip(data_type, size, value, raw):
    assert encode(data_type, size, value) == raw
    assert decode(data_type, raw) == value


@pytest.mark.parametrize("data_type,size,value,error", [
    (DataType.SINT, 1, 128, ValueError),
    (DataType.USINT, 1, -1, ValueError),
    (DataType.UINT, 2, 70000, ValueError),
    (DataType.REAL, 4, 1e39, ValueError),
    (DataType.BOOL, 1, 2, ValueError),
    (DataType.STRING, 3, "abc", ValueError),
    (DataType.STRING, 8, "\u20ac", ValueError),
    (DataType.WSTRING, 4, "ab", ValueError),
    (DataType.INT, 2, 1.5, TypeError),
    (DataType.DINT, 4, True, TypeError),
    (DataType.DATE, 8, "2024-03-15", TypeError),
    (DataType.STRUCT, 4, b"\x00", TypeError),
])
def test_values_that_do_not_fit_name_the_type(data_type, size, value, error):
    with pytest.raises(error, match=data_type.name):
        encode(data_type, size, value)


def test_dates_out_of_the_calendar_show_as_bytes():
    raw = bytes([40, 13, 0, 0, 0, 0, 0, 0])
    assert decode(DataType.DATE, raw) == raw
