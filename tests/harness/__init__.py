"""The harness that drives the real launcher and the tools around it: one place for the display,
the patch server, the sample game, Wine, the launcher's windows and the benchmarks' figures.
Every command is an entry of __main__.py; the scripts in scripts/ and the script tests of CTest
call it with Debian's python3 (standard library only)."""
