"""Downloads of the stand-in web application (see web_app.py).

    GET /download/file       a small text file offered for download as "report.txt"
                             (Content-Disposition: attachment); ?name=NAME offers it as NAME,
                             ?type=TYPE sends it as TYPE (one a view cannot show, so that a
                             followed link to it becomes a download)
    GET /download/redirect   302 to /download/file on the stand-in's foreign origin
    GET /download/large      declares 52,428,801 bytes (one more than the client saves); only the
                             head and the first bytes are sent, then the connection is held open
    GET /download/chunked    a chunked answer of 51 MiB (one MiB more than the client saves),
                             offered as "stream.bin", that declares no length

Page global (app.js):
    __standInDownload(path)  clicks a link with the "download" attribute to PATH (default
                             "/download/file"); recorded
"""

import urllib.parse

from stand_in_handlers.web_app import endpoint, page_script

FILE_BODY = "A file from the Halvo stand-in.\n"
LARGE_DECLARED = 52_428_801
CHUNKED_SIZE = 53_477_376


def attachment(name):
    # Quotes and backslashes would end the quoted name early; the stand-in's names never need them.
    safe = name.replace("\\", "_").replace('"', "_")
    return ["Content-Disposition", f'attachment; filename="{safe}"']


@endpoint("GET", "/download/file")
def download_file(app, request):
    query = urllib.parse.parse_qs(request.query)
    name = query.get("name", ["report.txt"])[0]
    return {
        "contentType": query.get("type", ["text/plain; charset=utf-8"])[0],
        "body": FILE_BODY,
        "headers": [attachment(name), ["Cache-Control", "no-store"]],
    }


@endpoint("GET", "/download/redirect")
def download_redirect(app, request):
    return {"status": 302, "location": f"{app.other_origin(request)}/download/file",
            "headers": [["Cache-Control", "no-store"]]}


@endpoint("GET", "/download/large")
def download_large(app, request):
    return {
        "contentType": "application/octet-stream",
        "body": "x" * 1024,
        "headers": [attachment("large.bin"), ["Content-Length", str(LARGE_DECLARED)], ["Cache-Control", "no-store"]],
    }


@endpoint("GET", "/download/chunked")
def download_chunked(app, request):
    return {
        "contentType": "application/octet-stream",
        "bodySize": CHUNKED_SIZE,
        "mode": "chunked",
        "chunkSize": 65_536,
        "headers": [attachment("stream.bin"), ["Cache-Control", "no-store"]],
    }


page_script(r"""
window.__standIn.define("__standInDownload", (path) => {
  const link = document.createElement("a");
  link.href = path || "/download/file";
  link.download = "";
  document.body.appendChild(link);
  link.click();
  link.remove();
  return true;
});
""")
