#!/usr/bin/env python3
"""Checks every stanza of a built archive against the packages themselves.

Usage: realworld_compare.py REPO

For each stanza of every dists/sid/main/binary-*/Packages: the fields other
than Filename, Size and the digests must equal the package's own control
file, read from `dpkg-deb --ctrl-tarfile` with Python's tar reader (name,
value with its continuation lines, and order); Filename must name the file
under REPO, and Size, MD5sum, SHA1 and SHA256 (and SHA512, if listed) must
equal what stat, md5sum, sha1sum and sha256sum (sha512sum) say of it. The .gz and .bz2 copies must hold the same
bytes as the Packages beside them, and every package in pool/ must be listed
once in the index of its architecture (or, for `all`, in every index).
Blanks after the value on a field's first line are the one difference
allowed: Debian's control syntax ignores them and the tool trims them; each
such field is listed. Prints the figures; exits 1 with one line per
difference if any.
"""

import bz2
import gzip
import io
import os
import subprocess
import sys
import tarfile

# Fields the tool computes from the file itself; a package's own field of one
# of these names is never copied, so they are checked against the file.
COMPUTED = {"filename", "size", "md5sum", "sha1", "sha256", "sha512"}
DIGEST_TOOLS = (("MD5sum", "md5sum"), ("SHA1", "sha1sum"), ("SHA256", "sha256sum"), ("SHA512", "sha512sum"))
REQUIRED = ("Size", "MD5sum", "SHA1", "SHA256")


def parse_stanzas(text, where):
    """Splits deb822 text into stanzas, each a list of (name, value) in order.

    The value is everything after the colon, with the leading blanks of the
    first line removed and continuation lines kept byte for byte."""
    stanzas, fields, problems = [], [], []
    for number, line in enumerate(text.split("\n"), 1):
        if line.strip() == "":
            if fields:
                stanzas.append(fields)
                fields = []
        elif line[0] in " \t":
            if not fields:
                problems.append(f"{where}:{number}: continuation line outside a field")
            else:
                name, value = fields[-1]
                fields[-1] = (name, value + "\n" + line)
        elif ":" in line:
            name, value = line.split(":", 1)
            fields.append((name, value.lstrip(" \t")))
        else:
            problems.append(f"{where}:{number}: not a field: {line!r}")
    if fields:
        stanzas.append(fields)
    return stanzas, problems


def first_line_trimmed(fields):
    """The fields with blanks after the first line's value removed."""
    trimmed = []
    for name, value in fields:
        first, newline, rest = value.partition("\n")
        trimmed.append((name, first.rstrip(" \t") + newline + rest))
    return trimmed


def control_text(path):
    """The package's control file, from its control archive, never unpacked."""
    run = subprocess.run(["dpkg-deb", "--ctrl-tarfile", path], capture_output=True, check=False)
    if run.returncode != 0:
        raise ValueError(f"dpkg-deb --ctrl-tarfile failed: {run.stderr.decode(errors='replace').strip()}")
    with tarfile.open(fileobj=io.BytesIO(run.stdout), mode="r:") as archive:
        members = [m for m in archive.getmembers() if m.name in ("control", "./control")]
        if len(members) != 1 or not members[0].isfile():
            raise ValueError("control archive holds no single regular control file")
        return archive.extractfile(members[0]).read().decode("utf-8")


def tool_output(argv):
    """Runs one of the independent tools on every file; maps path to first word."""
    run = subprocess.run(argv, capture_output=True, text=True, check=True)
    result = {}
    for line in run.stdout.splitlines():
        value, path = line.split(" ", 1)
        result[path.lstrip(" *")] = value
    return result


def main():
    repo = os.path.realpath(sys.argv[1])
    os.chdir(repo)
    failures = []
    pool = sorted(os.path.join(d, f) for d, _, files in os.walk("pool") for f in files if f.endswith(".deb"))
    indexes = sorted(
        os.path.join("dists/sid/main", d, "Packages")
        for d in os.listdir("dists/sid/main") if d.startswith("binary-"))

    facts = {"Size": tool_output(["stat", "-c", "%s %n", "--"] + pool)}
    for field, tool in DIGEST_TOOLS:
        facts[field] = tool_output([tool, "--"] + pool)

    controls = {}
    for path in pool:
        try:
            stanzas, problems = parse_stanzas(control_text(path), path + " control")
            failures.extend(problems)
            if len(stanzas) != 1:
                raise ValueError(f"control file holds {len(stanzas)} stanzas")
            controls[path] = stanzas[0]
        except (ValueError, UnicodeDecodeError, tarfile.TarError) as error:
            failures.append(f"{path}: cannot read the control file: {error}")

    listed = {}  # (index, path) -> times listed
    stanza_count = field_count = 0
    trimmed_fields = set()
    field_names = set()
    for index in indexes:
        with open(index, "rb") as raw:
            data = raw.read()
        for suffix, opener in ((".gz", gzip.open), (".bz2", bz2.open)):
            with opener(index + suffix, "rb") as packed:
                if packed.read() != data:
                    failures.append(f"{index}{suffix}: does not unpack to the bytes of {index}")
        stanzas, problems = parse_stanzas(data.decode("utf-8"), index)
        failures.extend(problems)
        for number, stanza in enumerate(stanzas, 1):
            stanza_count += 1
            where = f"{index} stanza {number}"
            names = [name for name, _ in stanza]
            if len(set(n.lower() for n in names)) != len(names):
                failures.append(f"{where}: a field appears twice: {names}")
            fields = dict(stanza)
            path = fields.get("Filename", "")
            where += f" ({path})"
            if path not in controls:
                failures.append(f"{where}: Filename names no package read from pool/")
                continue
            listed[(index, path)] = listed.get((index, path), 0) + 1
            # Each computed field must be one the file bears out, under its usual name.
            for field in [n for n in names if n.lower() in COMPUTED and n != "Filename"] + \
                    [n for n in REQUIRED if n not in fields]:
                field_count += 1
                if field not in facts:
                    failures.append(f"{where}: field {field} is not one the index computes")
                elif fields.get(field) != facts[field].get(path):
                    failures.append(f"{where}: {field} is {fields.get(field)!r}, the file says {facts[field].get(path)!r}")
            own = [(n, v) for n, v in controls[path] if n.lower() not in COMPUTED]
            indexed = [(n, v) for n, v in stanza if n.lower() not in COMPUTED]
            field_count += len(own)
            field_names.update(n for n, _ in own)
            if own == indexed:
                continue
            if first_line_trimmed(own) == indexed:
                trimmed_fields.update(
                    f"{n} of {path}" for (n, v), (_, t) in zip(own, first_line_trimmed(own)) if v != t)
            else:
                failures.extend(differences(where, own, indexed))

    for path, fields in controls.items():
        arch = dict(fields).get("Architecture")
        for index in indexes:
            expected = 1 if arch == "all" or index.endswith(f"binary-{arch}/Packages") else 0
            times = listed.get((index, path), 0)
            if times != expected:
                failures.append(f"{path} (Architecture {arch}): listed {times} times in {index}, expected {expected}")

    print(f"packages in pool: {len(pool)}; stanzas compared: {stanza_count} in {len(indexes)} indexes; "
          f"fields compared: {field_count} ({len(field_names)} distinct names)")
    for field in sorted(trimmed_fields):
        print(f"blanks after the first line's value trimmed: {field}")
    if failures:
        for line in failures:
            print("DIFFERENCE: " + line)
        print(f"{len(failures)} differences")
        return 1
    print("every stanza equals its package's control file; sizes and digests match the files")
    return 0


def differences(where, own, indexed):
    """One line per field that differs, is missing, is extra or is out of order."""
    lines = []
    own_map, indexed_map = dict(own), dict(indexed)
    for name, value in own:
        if name not in indexed_map:
            lines.append(f"{where}: field {name} of the control file is missing")
        elif indexed_map[name] != value:
            lines.append(f"{where}: field {name} differs: control file {value!r}, index {indexed_map[name]!r}")
    for name, _ in indexed:
        if name not in own_map:
            lines.append(f"{where}: field {name} is not in the control file")
    if not lines:
        lines.append(f"{where}: fields out of order: control file {[n for n, _ in own]}, "
                     f"index {[n for n, _ in indexed]}")
    return lines


if __name__ == "__main__":
    sys.exit(main())
