#!/usr/bin/env python3
"""Peak resident memory and time of the local service for hostile workbook uploads.

Starts the built service on loopback with a fresh data directory, sets up a workspace, imports an
ordinary register first (so the register's own working set is part of every figure), then uploads
each hostile shape once: the peak resident memory (VmHWM, reset before each upload) and the time
from the upload to the job's end are printed as a table.

    service/bench/hostile_workbooks.py [path/to/tovana-local-service] [--rows N] [--only shape,...]
"""
import http.client
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time
import zipfile

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
MiB = 1 << 20


def chunks(total, piece):
    """`total` bytes of `piece` repeated, in blocks of about 4 MiB."""
    block = piece * max(1, (4 * MiB) // len(piece))
    left = total
    while left > 0:
        part = block[: min(left, len(block))]
        left -= len(part)
        yield part


def write_package(path, sheets, shared=None):
    """sheets: list of (name, generator of sheet XML bytes); shared: generator of sharedStrings XML."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("_rels/.rels",
                   f'<Relationships xmlns="{PKG_REL_NS}"><Relationship Id="rId1" '
                   f'Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        wb = [f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}"><sheets>']
        rels = [f'<Relationships xmlns="{PKG_REL_NS}">']
        for i, (name, _) in enumerate(sheets, 1):
            wb.append(f'<sheet name="{name}" sheetId="{i}" r:id="rId{i}"/>')
            rels.append(f'<Relationship Id="rId{i}" Type="{REL_NS}/worksheet" Target="worksheets/sheet{i}.xml"/>')
        if shared is not None:
            rels.append(f'<Relationship Id="rIdS" Type="{REL_NS}/sharedStrings" Target="sharedStrings.xml"/>')
        wb.append("</sheets></workbook>")
        rels.append("</Relationships>")
        z.writestr("xl/workbook.xml", "".join(wb))
        z.writestr("xl/_rels/workbook.xml.rels", "".join(rels))
        for i, (_, gen) in enumerate(sheets, 1):
            with z.open(f"xl/worksheets/sheet{i}.xml", "w", force_zip64=True) as f:
                for part in gen():
                    f.write(part)
        if shared is not None:
            with z.open("xl/sharedStrings.xml", "w", force_zip64=True) as f:
                for part in shared():
                    f.write(part)


HEAD = f'<worksheet xmlns="{MAIN_NS}"><sheetData><row r="1"><c t="inlineStr"><is><t>regnum</t></is></c>' \
       f'<c t="inlineStr"><is><t>lastName</t></is></c></row>'.encode()
TAIL = b"</sheetData></worksheet>"


def sheet(*middle):
    def gen():
        yield HEAD
        for m in middle:
            yield from (m() if callable(m) else [m])
        yield TAIL
    return gen


def register_sheet(rows):
    def gen():
        yield HEAD
        for r in range(2, rows + 2):
            yield (f'<row r="{r}"><c t="inlineStr"><is><t>R{r}</t></is></c>'
                   f'<c t="inlineStr"><is><t>Name{r % 997}</t></is></c></row>').encode()
        yield TAIL
    return gen


COLUMNS = ["regnum", "regDate", "pa", "division", "lastName", "firstName", "middleName", "otherName", "houseNo",
           "street", "dStreet", "birthDate", "age", "doc_type", "occupation", "workplace", "gender", "vote_pref",
           "tel", "zone", "street_capt"]


def wide_sheet(rows):
    """A register with every voter column filled, as an election office's full export would be."""
    def cell(text):
        return f'<c t="inlineStr"><is><t>{text}</t></is></c>'

    def gen():
        yield (f'<worksheet xmlns="{MAIN_NS}"><sheetData><row r="1">' + "".join(cell(c) for c in COLUMNS)
               + "</row>").encode()
        for r in range(2, rows + 2):
            values = [f"W{r}", "2020-01-15", f"PA{r % 40}", "North", f"Last{r % 5000}", f"First{r % 3000}", "M",
                      "", str(r % 300), f"Street {r % 900}", "D1", "1980-04-23", str(18 + r % 70), "ID",
                      "Clerk", "Office", "F" if r % 2 else "M", "A", f"555-{r:07d}", f"Z{r % 12}", "STREET"]
            yield (f'<row r="{r}">' + "".join(cell(v) for v in values) + "</row>").encode()
        yield TAIL
    return gen


def shapes():
    row = b'<row r="2"><c t="inlineStr"><is><t>R1</t></is></c>'
    return {
        "huge inline cell (1 GiB)": lambda p: write_package(p, [("Voters", sheet(
            row + b'<c t="inlineStr"><is><t>', lambda: chunks(1024 * MiB, b"a"), b"</t></is></c></row>"))]),
        "huge shared string (250 MiB)": lambda p: write_package(p, [("Voters", sheet(
            row + b'<c t="s"><v>0</v></c></row>'))], shared=lambda: iter(
                [f'<sst xmlns="{MAIN_NS}"><si><t>'.encode(), *chunks(250 * MiB, b"s"), b"</t></si></sst>"])),
        "huge number cell (1000 MiB)": lambda p: write_package(p, [("Voters", sheet(
            row + b"<c><v>", lambda: chunks(1000 * MiB, b"9"), b"</v></c></row>"))]),
        "huge formula text (512 MiB)": lambda p: write_package(p, [("Voters", sheet(
            row + b'<c t="str"><f>A1</f><v>', lambda: chunks(512 * MiB, b"f"), b"</v></c></row>"))]),
        "huge attribute (256 MiB)": lambda p: write_package(p, [("Voters", sheet(
            b'<row r="2" x="', lambda: chunks(256 * MiB, b"q"), b'"><c><v>1</v></c></row>'))]),
        "huge comment (256 MiB)": lambda p: write_package(p, [("Voters", sheet(
            b"<!--", lambda: chunks(256 * MiB, b"c"), b"-->"))]),
        "39 million tiny cells": lambda p: write_package(p, [("Voters", sheet(
            lambda: (f'<row r="{r}">'.encode() + b"<c><v>1</v></c>" * 39 + b"</row>" for r in range(2, 1_000_002))))]),
        "1 million rows of 2 cells": lambda p: write_package(p, [("Voters", register_sheet(1_000_000))]),
        "largest accepted: 230,000 rows of 21 columns": lambda p: write_package(p, [("Voters", wide_sheet(230_000))]),
        "many sheets (9,990)": lambda p: write_package(
            p, [(f"S{i}", sheet(b'<row r="2"><c><v>1</v></c></row>')) for i in range(9990)]),
        "deep nesting (20 million levels)": lambda p: write_package(p, [("Voters", sheet(
            lambda: chunks(20_000_000 * 3, b"<a>")))]),
    }


class Service:
    def __init__(self, binary, data_dir):
        self.token = secrets.token_hex(32)
        env = {"PATH": os.environ.get("PATH", ""), "TOVANA_DESKTOP_TOKEN": self.token,
               "TOVANA_DESKTOP_DATA_DIR": data_dir, "TOVANA_DESKTOP_ADDR": "127.0.0.1:0",
               "TOVANA_TELEMETRY_ENDPOINT": "http://127.0.0.1:9/v1/events"}
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("TOVANA_DESKTOP_READY "):
            raise SystemExit("the service did not start")
        host, port = json.loads(line.split(" ", 1)[1])["address"].rsplit(":", 1)
        self.host, self.port = host, int(port)

    def call(self, method, path, body=b"", headers=None, timeout=600):
        c = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        h = {"X-Tovana-Bootstrap": self.token}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def upload(self, path):
        boundary = "bench" + secrets.token_hex(8)
        with open(path, "rb") as f:
            data = f.read()
        body = b"".join([
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nmaster\r\n".encode(),
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"strategy\"\r\n\r\noverwrite\r\n".encode(),
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"book.xlsx\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n".encode(), data, f"\r\n--{boundary}--\r\n".encode()])
        start = time.monotonic()
        status, answer = self.call("POST", "/v1/desktop/imports", body,
                                   {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        if status != 202:
            return time.monotonic() - start, f"refused {status}: {answer.decode()[:60]}"
        job = json.loads(answer)["id"]
        while True:
            _, got = self.call("GET", f"/v1/desktop/imports/{job}")
            j = json.loads(got)
            if j["status"] not in ("validating", "processing"):
                return time.monotonic() - start, j["status"] + (f" {j['error_code']}" if j.get("error_code") else "") \
                    + f" ({j['inserted_rows'] + j['updated_rows']} written)"
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def main():
    args = sys.argv[1:]
    binary = "build/service/tovana-local-service"
    rows, only = 100_000, None
    while args:
        a = args.pop(0)
        if a == "--rows":
            rows = int(args.pop(0))
        elif a == "--only":
            only = args.pop(0).split(",")
        else:
            binary = a
    with tempfile.TemporaryDirectory() as tmp:
        svc = Service(binary, os.path.join(tmp, "data"))
        try:
            setup = {"idempotency_key": "bench-1", "organization": "County Board", "workspace_name": "General",
                     "scope_type": "municipality", "scope_name": "Riverton", "division_key": "",
                     "admin_name": "Ada Admin", "admin_email": "ada@example.org",
                     "admin_password": "correct horse battery", "telemetry": "disabled"}
            status, _ = svc.call("POST", "/v1/desktop/setup", json.dumps(setup).encode(),
                                 {"Content-Type": "application/json"})
            if status != 201:
                raise SystemExit(f"set-up answered {status}")
            todo = [(f"ordinary register ({rows:,} rows)", lambda p: write_package(p, [("Voters", register_sheet(rows))]))]
            todo += [(n, make) for n, make in shapes().items() if only is None or any(o in n for o in only)]
            print(f"| shape | upload | peak resident | time to job end | job |")
            print(f"|---|---|---|---|---|")
            for name, make in todo:
                path = os.path.join(tmp, "book.xlsx")
                make(path)
                size = os.path.getsize(path)
                svc.reset_peak()
                took, outcome = svc.upload(path)
                peak = svc.status_kib("VmHWM") / 1024
                print(f"| {name} | {size / MiB:.2f} MiB | {peak:.0f} MiB | {took:.2f} s | {outcome} |", flush=True)
                os.remove(path)
        finally:
            svc.stop()


if __name__ == "__main__":
    main()
