"""The installed package: library with SONAME, headers, pkg-config and CMake config.

Installs the build tree found through KELVORA_BUILD_DIR (default <repo>/build)
into a temporary prefix, then builds the README's C example with pkg-config
and a tiny CMake project with find_package(Kelvora), and runs both.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KELVORA_BUILD_DIR", REPO / "build"))

TINY_CMAKE = """cmake_minimum_required(VERSION 3.18)
project(tiny LANGUAGES C)
find_package(Kelvora 0.1 REQUIRED)
add_executable(tiny main.c)
target_link_libraries(tiny PRIVATE Kelvora::KelvoraNative)
"""

TINY_MAIN = r"""#include <stdio.h>
#include <kelvora/kelvora.h>

int main(void) {
    AnalysisRequest request = {0};
    AnalysisResult result;
    if (kv_analyze_points(NULL, 0, &request, &result) != 1) return 2;
    printf("%s\n", kv_last_error());
    return 0;
}
"""


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, encoding="utf-8", timeout=600, **kwargs)
    assert result.returncode == 0, f"{args}:\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not (BUILD / "CMakeCache.txt").is_file():
        pytest.fail(f"no configured build in {BUILD}: build it or set KELVORA_BUILD_DIR")
    root = tmp_path_factory.mktemp("install")
    run(["cmake", "--install", str(BUILD), "--prefix", str(root)])
    return root


def library_dir(prefix):
    (pc,) = prefix.glob("**/pkgconfig/kelvora.pc")
    return pc.parent.parent


def test_library_headers_and_package_files_are_installed(prefix):
    libdir = library_dir(prefix)
    real = [p for p in libdir.glob("libKelvoraNative.so.*") if not p.is_symlink()]
    assert [p.name for p in real] == ["libKelvoraNative.so.0.1.0"]
    assert (libdir / "libKelvoraNative.so").resolve() == real[0].resolve()
    dynamic = run(["objdump", "-p", str(real[0])]).stdout
    assert re.search(r"SONAME\s+libKelvoraNative\.so\.0\.1\n", dynamic)
    assert (libdir / "libKelvoraNative.so.0.1").resolve() == real[0].resolve()
    assert (prefix / "include" / "kelvora" / "kelvora.h").is_file()
    assert (prefix / "include" / "kelvora" / "export.h").is_file()
    assert (libdir / "cmake" / "Kelvora" / "KelvoraConfig.cmake").is_file()
    assert (libdir / "cmake" / "Kelvora" / "KelvoraConfigVersion.cmake").is_file()


def readme_c_example():
    text = (REPO / "README.md").read_text()
    blocks = re.findall(r"```c\n(.*?)```", text, re.DOTALL)
    assert len(blocks) == 1, "the README should hold one C example"
    return blocks[0]


def test_readme_c_example_builds_with_pkg_config_and_prints_only_its_result(prefix, tmp_path):
    if shutil.which("pkg-config") is None:
        pytest.fail("pkg-config is not installed (tools/dev.sh installs it)")
    env = dict(os.environ, PKG_CONFIG_PATH=str(library_dir(prefix) / "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "kelvora"], env=env).stdout.split()
    includes = [Path(f[2:]).resolve() for f in flags if f.startswith("-I")]
    assert includes == [(prefix / "include").resolve()]
    libdir = run(["pkg-config", "--variable=libdir", "kelvora"], env=env).stdout.strip()
    assert Path(libdir).resolve() == library_dir(prefix).resolve()

    source = tmp_path / "example.c"
    source.write_text(readme_c_example())
    program = tmp_path / "example"
    run(["cc", str(source), *flags, f"-Wl,-rpath,{libdir}", "-o", str(program)])
    result = run([str(program)], env={k: v for k, v in os.environ.items()
                                      if k != "LD_LIBRARY_PATH"})
    assert re.fullmatch(r"Sa [\d.]+ um  Sq [\d.]+ um  Svr [\d.]+ um  on [\d.]+ mm2, "
                        r"[\d.]+ % filled\n", result.stdout), result.stdout
    assert result.stderr == ""


def test_tiny_cmake_project_finds_and_links_the_package(prefix, tmp_path):
    project = tmp_path / "tiny"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(TINY_CMAKE)
    (project / "main.c").write_text(TINY_MAIN)
    build = tmp_path / "tiny-build"
    run(["cmake", "-S", str(project), "-B", str(build), f"-DCMAKE_PREFIX_PATH={prefix}"])
    run(["cmake", "--build", str(build)])
    # CMake gives the program an rpath to the imported library's folder.
    result = run([str(build / "tiny")])
    assert result.stdout == "Kelvora native core requires at least 20 points\n"


def without_build_tree(**extra):
    """The environment of a user of the installed tree: nothing points at the build."""
    hidden = ("KELVORA_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "KELVORA_PYTHONPATH")
    return dict({k: v for k, v in os.environ.items() if k not in hidden}, **extra)


def test_installed_tool_starts_and_analyses_with_the_installed_library(prefix, tmp_path):
    tool = prefix / "bin" / "kelvora"
    version = run([str(tool), "--version"], env=without_build_tree(), cwd=tmp_path)
    assert version.stdout == "kelvora 0.1.0\n"
    scan = tmp_path / "scan.xyz"
    scan.write_text("".join(f"{0.1 * i:.1f} {0.1 * j:.1f} {0.004 * ((i * 7 + j * 3) % 5):.3f}\n"
                            for j in range(80) for i in range(80)))
    result = run([str(tool), "analyze", str(scan), "--json"], env=without_build_tree(),
                 cwd=tmp_path)
    assert '"points_read": 6400' in result.stdout
    libraries = run(["ldd", str(tool)]).stdout
    (line,) = [l for l in libraries.splitlines() if "libKelvoraNative" in l]
    loaded = Path(line.split("=>")[1].split("(")[0].strip())
    assert loaded.resolve().parent == library_dir(prefix).resolve()


def test_installed_package_imports_and_finds_the_installed_library(prefix, tmp_path):
    (package_root,) = prefix.glob("share/kelvora/python")
    code = ("import kelvora; from kelvora import _native; "
            "print(kelvora.__file__); print(_native.find_library().resolve()); "
            "import math; print(kelvora.analyze_points([(0.1 * i, 0.1 * j, 0.01 * math.sin(i)) "
            "for i in range(120) for j in range(120)]).sa)")
    result = run(["/usr/bin/python3", "-c", code], env=without_build_tree(
        PYTHONPATH=str(package_root)), cwd=tmp_path)
    package, found, _ = result.stdout.splitlines()
    assert Path(package).resolve().is_relative_to(prefix.resolve())
    assert Path(found) == (library_dir(prefix) / "libKelvoraNative.so.0.1.0").resolve()
