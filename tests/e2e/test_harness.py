"""The harness itself can fail: tests with deliberately wrong expectations,
run in a pytest of their own against the real binary, are reported as
failures, beside one with the right expectation that passes. A harness
whose waits or comparisons always passed would make every other test here
worthless."""
import os
import subprocess
import sys

from conftest import within

HERE = os.path.dirname(os.path.abspath(__file__))

# The fixtures are taken from this directory's conftest by import, so the
# inner run uses the same harness as every other test.
INNER = '''
from conftest import cloudlog, record, run_log, send_udp, start, uploaded, workdir  # noqa: F401


def forward(run_log, cloudlog, call):
    program, ports = run_log(cloudlog.url)
    send_udp(ports["wsjtx"], record(call))
    cloudlog.wait_for_requests(1)
    return program


def test_right_record(run_log, cloudlog):
    forward(run_log, cloudlog, "ZZ1ZZ")
    assert uploaded(cloudlog) == [record("ZZ1ZZ")]


def test_wrong_record(run_log, cloudlog):
    forward(run_log, cloudlog, "ZZ1ZZ")
    assert uploaded(cloudlog) == [record("ZZ2ZZ")]  # deliberately wrong


def test_log_line_that_never_comes(run_log, cloudlog):
    program = forward(run_log, cloudlog, "ZZ1ZZ")
    program.wait_for("Cloudlog stored the record: ZZ2ZZ", timeout=3)  # deliberately wrong
'''


def test_wrong_expectations_are_reported_as_failures(tmp_path):
    (tmp_path / "test_inner.py").write_text(INNER)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider", "test_inner.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=within(300))
    output = result.stdout + result.stderr
    assert result.returncode == 1, output  # pytest's code for "some tests failed"
    assert "PASSED test_inner.py::test_right_record" in output, output
    assert "FAILED test_inner.py::test_wrong_record" in output, output
    assert "FAILED test_inner.py::test_log_line_that_never_comes" in output, output
    assert "2 failed, 1 passed" in output, output
