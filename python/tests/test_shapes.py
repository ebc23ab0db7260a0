"""Structures and arrays of every nesting, through the Python client and
kivo-ga, against the shapes application under kivo-run --serve."""

import os
import subprocess

import pytest

import kivo_ga


@pytest.fixture
def plc(shapes):
    with kivo_ga.Client("127.0.0.1", shapes.port) as c:
        c.stop()
        yield c
        c.start()


def test_nested_values_read_and_write_as_dicts_and_lists(plc):
    empty_track = {"name": "", "points": [{"x": 0, "y": 0}] * 3, "mode": 0}
    plc.write_many({"Shapes.grid": [[0] * 3] * 2, "Shapes.tracks": [empty_track, empty_track]})
    assert plc.read("Shapes.grid") == [[0, 0, 0], [0, 0, 0]]
    plc.write_many({
        "Shapes.grid": [[1, 2, 3], [4, 5, 6]],
        "Shapes.grid[1]": [7, 8, 9],  # one row: the later entry wins for its bytes
        "Shapes.tracks[1]": {"name": "ab", "points": [{"x": 1}, {"y": 2}, {"x": 3, "y": 4}], "mode": 2},
    })
    assert plc.read_many(["Shapes.grid", "Shapes.grid[0]", "Shapes.grid[1,3]"]) == [
        [[1, 2, 3], [7, 8, 9]], [1, 2, 3], 9]
    assert plc.read("Shapes.tracks") == [
        empty_track, {"name": "ab", "points": [{"x": 1, "y": 0}, {"x": 0, "y": 2}, {"x": 3, "y": 4}], "mode": 2}]
    assert plc.read("Shapes.tracks[1].points[3]") == {"x": 3, "y": 4}
    with pytest.raises(ValueError, match="3 elements"):
        plc.write("Shapes.grid", [[1, 2], [3, 4]])
    with pytest.raises(TypeError, match=r"Shapes.tracks\[0\].points\[1\] is a structure"):
        plc.write("Shapes.tracks", [{"points": [1, 2, 3]}, {}])
    assert plc.read("Shapes.grid[0]") == [1, 2, 3], "a refused write changes nothing"


def test_kivo_ga_prints_and_takes_a_two_dimensional_array_as_nested_lists(shapes, plc):
    def kivo_ga_tool(*args):
        return subprocess.run([os.environ["KIVO_GA"], shapes.endpoint, *args], capture_output=True, text=True,
                              timeout=30)

    written = kivo_ga_tool("write", "Shapes.grid=[[1, 2, 3], [4, 5, 6]]", "Shapes.tracks[0].points=[(x := 5)]")
    assert written.returncode == 0, written.stderr
    read = kivo_ga_tool("read", "Shapes.grid", "Shapes.grid[1]", "Shapes.tracks[0].points[1]")
    assert read.returncode == 0, read.stderr
    assert read.stdout == ("Shapes.grid = [[1, 2, 3], [4, 5, 6]]\n"
                           "Shapes.grid[1] = [4, 5, 6]\n"
                           "Shapes.tracks[0].points[1] = (x := 5, y := 0)\n")
    assert plc.read("Shapes.grid") == [[1, 2, 3], [4, 5, 6]]
