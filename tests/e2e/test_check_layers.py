"""scripts/check-layers against a copy of the tree with an include planted against the layering."""
import shutil
import subprocess

from support import ROOT

CHECK = ROOT / "scripts" / "check-layers"


def test_the_tree_keeps_its_layers():
    run = subprocess.run([str(CHECK)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr


def test_an_upward_include_fails_the_check(tmp_path):
    shutil.copy(ROOT / "CMakeLists.txt", tmp_path / "CMakeLists.txt")
    shutil.copytree(ROOT / "src", tmp_path / "src", ignore=shutil.ignore_patterns("dist", "scripts"))
    url = tmp_path / "src" / "platform" / "url.cpp"
    url.write_text('#include "waf/engine/engine.h"\n' + url.read_text())
    # Inside the firewall too: the engine (all the offline tool links) may not reach a detector.
    inspect = tmp_path / "src" / "waf" / "engine" / "inspect.cpp"
    inspect.write_text('#include "waf/detectors/abuse_pressure.h"\n' + inspect.read_text())
    config = tmp_path / "src" / "config" / "paths.cpp"
    config.write_text(config.read_text() + '\n#include "types/types.h"\n')  # a declared dependency: fine
    run = subprocess.run([str(CHECK), str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        "src/platform/url.cpp:1: platform may not include waf_engine (it depends on: nothing)",
        "src/waf/engine/inspect.cpp:1: waf_engine may not include waf_detectors (it depends on: observability, platform)"]
