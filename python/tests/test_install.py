"""The package as a user installs it: pip from a copy of python/, then
imported from where pip put it, away from the source tree."""

import os
import shutil
import subprocess
import sys


def test_pip_installs_a_package_that_reads_the_controller(controller, tmp_path):
    source = tmp_path / "source"
    shutil.copytree(os.path.join(os.path.dirname(__file__), ".."), source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    target = tmp_path / "site"
    installed = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
         "--break-system-packages", "--target", str(target), str(source)],
        capture_output=True, text=True, timeout=240)
    assert installed.returncode == 0, installed.stderr
    assert (target / "kivo_ga" / "_client.py").is_file()
    script = ("import kivo_ga, sys\n"
              "assert kivo_ga.__file__.startswith(sys.argv[1]), kivo_ga.__file__\n"
              "with kivo_ga.Client('127.0.0.1', int(sys.argv[2])) as plc:\n"
              "    print(sorted(plc.read('Main.motor')))\n")
    env = dict(os.environ, PYTHONPATH=str(target))
    ran = subprocess.run([sys.executable, "-c", script, str(target), str(controller.port)], capture_output=True,
                         text=True, timeout=60, env=env, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == "['level', 'running', 'speed']\n"
