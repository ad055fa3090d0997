#!/usr/bin/python3
"""kestrel-publish --sign/--objects and kestrel-sync --public-key as a publisher uses them, with
Debian's minisign on the other side: keys made by `minisign -G`, our signatures checked by
`minisign -V`, minisign's signatures (both forms) accepted by kestrel-sync, and the refusals of
kestrel-sync leaving the game folder untouched.

Usage: signing_tools_test.py BIN_DIR [wine]
"""

import functools
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

bin_dir = os.path.abspath(sys.argv[1])
runner = sys.argv[2:3]
exe = ".exe" if runner else ""
failures = 0


def check(what, condition, detail=""):
    global failures
    if condition:
        print(f"ok   {what}")
    else:
        failures += 1
        print(f"FAIL {what}" + (f"\n     {detail}" if detail else ""))


def tool(name, *arguments, password=None, env_extra=None):
    env = dict(os.environ)
    env.pop("KESTREL_SIGN_PASSWORD", None)
    if password is not None:
        env["KESTREL_SIGN_PASSWORD"] = password
    env.update(env_extra or {})
    done = subprocess.run(runner + [os.path.join(bin_dir, name + exe), *arguments], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    # Windows console programs end their lines with CR LF.
    return (done.returncode, done.stdout.decode().replace("\r", ""),
            done.stderr.decode().replace("\r", ""))


def minisign(*arguments, stdin=None):
    return subprocess.run(["minisign", *arguments], input=stdin, capture_output=True, timeout=600)


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def snapshot(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, folder)] = read(path)
    return files


def public_key(pub_file):
    return read(pub_file, "r").splitlines()[1]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    if shutil.which("minisign") is None:
        print("FAIL minisign is missing (scripts/install-deps installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="kestrel-signing-")
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=os.path.join(work, "srv")))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        run(work, server.server_address[1])
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} failure(s)")
    return 1 if failures else 0


def run(work, port):
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    plain_key, plain_pub = os.path.join(keys, "plain.key"), os.path.join(keys, "plain.pub")
    locked_key, locked_pub = os.path.join(keys, "locked.key"), os.path.join(keys, "locked.pub")
    other_key, other_pub = os.path.join(keys, "other.key"), os.path.join(keys, "other.pub")
    for key, pub in ((plain_key, plain_pub), (other_key, other_pub)):
        assert minisign("-G", "-W", "-p", pub, "-s", key).returncode == 0
    made = minisign("-G", "-p", locked_pub, "-s", locked_key, stdin=b"geheim\ngeheim\n")
    assert made.returncode == 0, made.stderr

    game = os.path.join(work, "game")
    write(os.path.join(game, "Kestrel.exe"), b"client")
    write(os.path.join(game, "data", "büyük dosya.pak"), os.urandom(300000))
    write(os.path.join(game, "data", "copy.pak"), read(os.path.join(game, "Kestrel.exe")))
    write(os.path.join(game, "ayarlar.ini"), b"ayarlar")

    patch = os.path.join(work, "srv", "patch")
    listing = os.path.join(patch, "filelist.json")
    base = f"http://127.0.0.1:{port}/patch"

    # --- publishing ------------------------------------------------------------------------
    status, _, err = tool("kestrel-publish", game, base, "-o", listing, "--objects",
                          "--sign", plain_key)
    check("publish --objects --sign exits 0", status == 0, err)
    entries = json.loads(read(listing))["files"]
    check("every file is listed", sorted(e["path"] for e in entries) ==
          ["Kestrel.exe", "ayarlar.ini", "data/büyük dosya.pak", "data/copy.pak"])
    for entry in entries:
        content = read(os.path.join(game, entry["path"]))
        digest = hashlib.sha256(content).hexdigest()
        object_path = os.path.join(patch, "objects", digest[:2], digest)
        check(f"{entry['path']}: its size is listed", entry.get("size") == len(content))
        check(f"{entry['path']}: its url names its object",
              entry["url"] == f"{base}/objects/{digest[:2]}/{digest}", entry["url"])
        check(f"{entry['path']}: the object holds it", os.path.isfile(object_path) and
              read(object_path) == content)
    check("two equal files share one object", len(snapshot(os.path.join(patch, "objects"))) == 3)
    verified = minisign("-V", "-p", plain_pub, "-m", listing)
    check("minisign -V accepts our signature", verified.returncode == 0, verified.stderr)
    trusted = read(listing + ".minisig", "r").splitlines()[2]
    check("our trusted comment is minisign's own kind",
          trusted.startswith("trusted comment: timestamp:") and
          trusted.endswith("\tfile:filelist.json\thashed"), trusted)

    objects_before = {p: os.stat(os.path.join(patch, "objects", p)).st_mtime_ns
                      for p in snapshot(os.path.join(patch, "objects"))}
    status, _, err = tool("kestrel-publish", game, base, "-o", listing, "--objects",
                          "--sign", plain_key)
    check("publishing again exits 0", status == 0, err)
    check("publishing again rewrites no object",
          {p: os.stat(os.path.join(patch, "objects", p)).st_mtime_ns
           for p in snapshot(os.path.join(patch, "objects"))} == objects_before)
    check("no temporary file is left", not [p for p in snapshot(patch) if p.endswith(".tmp")])

    fresh = os.path.join(work, "fresh")
    status, _, err = tool("kestrel-publish", game, base, "-o", os.path.join(fresh, "l.json"),
                          "--objects", "--sign", locked_key, password="wrong")
    check("a wrong password fails (exit 1)", status == 1)
    check("a wrong password says so", "wrong password" in err, err)
    check("a wrong password writes nothing", not os.path.exists(fresh))
    status, _, err = tool("kestrel-publish", game, base, "-o", os.path.join(fresh, "l.json"),
                          "--sign", locked_key)
    check("no password and no terminal fails (exit 1)", status == 1)
    check("no password and no terminal says what to do", "KESTREL_SIGN_PASSWORD" in err, err)
    status, _, err = tool("kestrel-publish", game, base, "-o", os.path.join(fresh, "l.json"),
                          "--sign", locked_key, password="geheim")
    check("a key with a password signs with the right one", status == 0, err)
    verified = minisign("-V", "-p", locked_pub, "-m", os.path.join(fresh, "l.json"))
    check("minisign -V accepts that signature too", verified.returncode == 0, verified.stderr)
    status, _, _ = tool("kestrel-publish", game, base, "--sign", plain_key)
    check("--sign without -o is bad usage (exit 2)", status == 2)

    # --- installing ------------------------------------------------------------------------
    state = os.path.join(work, "state")
    target = os.path.join(work, "install")
    os.makedirs(target)
    list_url = f"{base}/filelist.json"

    def sync(*arguments):
        return tool("kestrel-sync", "--list", list_url, "--dir", target, *arguments,
                    env_extra={"KESTREL_STATE_DIR": state})

    status, out, _ = sync("--public-key", public_key(plain_pub))
    check("sync installs a signed publish (exit 0)", status == 0, out)
    check("installed byte for byte", all(
        read(os.path.join(target, e["path"])) == read(os.path.join(game, e["path"]))
        for e in entries))
    for form, extra in (("prehashed", []), ("legacy", ["-l"])):
        signed = minisign("-S", *extra, "-s", plain_key, "-m", listing)
        check(f"minisign signs the list ({form})", signed.returncode == 0, signed.stderr)
        status, out, _ = sync("--public-key", public_key(plain_pub))
        check(f"sync accepts minisign's own signature ({form})", status == 0, out)

    # Refusals: the folder stays as it is, a damaged file included.
    write(os.path.join(target, "ayarlar.ini"), b"damaged")
    before = snapshot(target)
    good_list = read(listing)
    good_signature = read(listing + ".minisig")

    def refused(what, expected):
        status, out, _ = sync("--public-key", public_key(plain_pub))
        last = out.strip().splitlines()[-1] if out.strip() else ""
        check(f"{what}: refused (exit 1)", status == 1, out)
        check(f"{what}: says why", last.startswith(expected), last)
        check(f"{what}: the game folder is untouched", snapshot(target) == before)
        write(listing, good_list)
        write(listing + ".minisig", good_signature)

    status, out, _ = sync("--public-key", public_key(other_pub))
    check("another key: refused (exit 1)", status == 1 and
          "Hata: filelist imzası geçersiz: liste başka bir anahtarla imzalanmış" in out, out)
    check("another key: the game folder is untouched", snapshot(target) == before)
    write(listing, good_list.replace(b"ayarlar", b"ayarlaR", 1))
    refused("one changed byte", "Hata: filelist imzası geçersiz: imza listeyle uyuşmuyor")
    os.remove(listing + ".minisig")
    refused("no signature", "Hata: filelist imzası alınamadı: sunucu hatası: 404")
    minisign("-S", "-s", plain_key, "-m", listing, "-t", "timestamp:1000000000")
    refused("an older list", "Hata: filelist reddedildi: ")

    os.makedirs(os.path.join(work, "both"))
    status, out, _ = tool("kestrel-sync", "--list", list_url, "--dir", os.path.join(work, "both"),
                          "--public-key", public_key(other_pub), "--public-key",
                          public_key(plain_pub), env_extra={"KESTREL_STATE_DIR": state})
    check("with two keys either will do", status == 0, out)

    status, _, err = sync("--public-key", "RWQ-not-a-key")
    check("a public key that is none is bad usage (exit 2)", status == 2, err)

    status, out, _ = sync("--public-key", public_key(plain_pub))
    check("the signed publish repairs the damaged file", status == 0 and
          read(os.path.join(target, "ayarlar.ini")) == b"ayarlar", out)


if __name__ == "__main__":
    sys.exit(main())
