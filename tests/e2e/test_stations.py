"""The station profile list in the S dialogue and the "Cloudlog check:" line,
against a loopback server that answers api/station_info as Cloudlog does."""
import json
import re

import pytest

from conftest import STOP_SIGNAL, TIME_RE, UNDER_WINE, free_tcp_port, free_udp_port, send_udp, write_config

KEY = "cl5f1a2b3c4d5e6"
PROFILES = [
    {"station_id": "1", "station_profile_name": "Home", "station_gridsquare": "CN85SL",
     "station_callsign": "QQ0QQ", "station_active": "1"},
    {"station_id": "2", "station_profile_name": "Portable", "station_gridsquare": "CN85RK",
     "station_callsign": "QQ0QQ/P", "station_active": None},
]
LISTED = ("Station profiles of this API key:\n"
          "  1  QQ0QQ  Home (CN85SL), active\n"
          "  2  QQ0QQ/P  Portable (CN85RK)\n")
NOT_FOUND_PAGE = "<html><head><title>404 Page Not Found</title></head><body>Not found</body></html>"
# nginx in front of a stopped php-fpm, and Cloudlog with its database down.
BAD_GATEWAY_PAGE = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                    "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
                    "</body>\r\n</html>\r\n")
DATABASE_DOWN_PAGE = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<title>Database Error</title>\n"
                      "</head>\n<body>\n\t<div id=\"container\">\n\t\t<h1>A Database Error Occurred"
                      "</h1>\n\t\t<p>Unable to connect to your database server using the provided "
                      "settings.</p><p>Filename: core/CodeIgniter.php</p><p>Line Number: 500</p>"
                      "\t</div>\n</body>\n</html>")
IN_TROUBLE = ("the Cloudlog server is in trouble ({}); the settings may well be right: QSOs will be "
              "kept and sent once it works again")


def station_info(request):
    """Cloudlog's answer: the key's profiles, or 401 for any other key."""
    if request.path == "/index.php/api/station_info/" + KEY:
        return 200, json.dumps(PROFILES)
    return 401, '{"status":"failed","reason":"missing or invalid api key"}'


# (server answer, key, profile id, whether the list is shown or else the
# reason it is not, the check's text)
CASES = {
    "valid key": (station_info, KEY, "1", LISTED,
                  "all is ready, station profile 1 is QQ0QQ (Home)"),
    "refused key": (station_info, "cl-wrong-key-99", "1",
                    "Cloudlog refused the API key (HTTP 401: missing or invalid api key)",
                    "Cloudlog refused the API key (HTTP 401: missing or invalid api key)"),
    "not the key's profile": (station_info, KEY, "7", LISTED,
                              "station profile id 7 is not one of this API key's: "
                              "1 QQ0QQ Home, 2 QQ0QQ/P Portable"),
    "HTML 404 page": (lambda request: (404, NOT_FOUND_PAGE, "text/html"), KEY, "1",
                      "the server has no station list (HTTP 404: 404 Page Not Found Not found); "
                      "a Cloudlog older than the list answers so, and uploads may still work",
                      "the URL leads to no Cloudlog (HTTP 404: 404 Page Not Found Not found); "
                      "check the Cloudlog URL (a Cloudlog older than its station list answers "
                      "so too, and uploads may still work)"),
    "closed port": (None, KEY, "1", "Cloudlog cannot be reached: ",
                    "Cloudlog cannot be reached ("),
    "502 from nginx": (lambda request: (502, BAD_GATEWAY_PAGE, "text/html"), KEY, "1",
                       IN_TROUBLE.format("HTTP 502: 502 Bad Gateway 502 Bad Gateway nginx"),
                       IN_TROUBLE.format("HTTP 502: 502 Bad Gateway 502 Bad Gateway nginx")),
    "500 with the database down": (
        lambda request: (500, DATABASE_DOWN_PAGE, "text/html"), KEY, "1",
        IN_TROUBLE.format("HTTP 500: Database Error A Database Error Occurred Unable to connect "
                          "to your database server using the provided settings. Filename: "
                          "core/CodeIgniter.php Line Number: 500"),
        IN_TROUBLE.format("HTTP 500: Database Error A Database Error Occurred Unable to connect "
                          "to your database server using the provided settings. Filename: "
                          "core/CodeIgniter.php Line Number: 500")),
}


def configure(workdir, cloudlog, case, **ports):
    answer, key, profile, _, _ = CASES[case]
    url = cloudlog.url
    if answer is None:
        url = f"http://127.0.0.1:{free_tcp_port()}/cloudlog/"
    cloudlog.get_answer = answer
    write_config(workdir, url=url, key=key, profile=profile, **ports)
    return url, key, profile


@pytest.mark.parametrize("case", CASES)
def test_the_dialogue_lists_the_profiles_and_checks_the_settings(start, workdir, cloudlog, case):
    _, key, profile, listed, check = CASES[case]
    configure(workdir, cloudlog, case, wsjtx=2237)  # a client on: the check names none off
    program = start()
    program.send("S", "", "", "", "", "", "", "Q")
    assert program.wait() == 0
    dialogue = program.out.split("Cloud log API key:")[1].split("Station profile ID")[0]
    if listed == LISTED:
        assert dialogue == LISTED
    elif case.startswith("5"):
        assert re.fullmatch(TIME_RE + " Station profiles not listed: " + re.escape(listed) + "\n",
                            dialogue), dialogue
    else:
        assert re.fullmatch(TIME_RE + " Station profiles not listed: " + re.escape(listed)
                            + ".*\n", dialogue), dialogue
    checks = re.findall(TIME_RE + " Cloudlog check: (.*)\n", program.out)
    assert len(checks) == 1 and checks[0].startswith(check), checks
    if case == "closed port":
        assert checks[0].endswith("); QSOs will be kept and sent later")
    else:
        assert checks[0] == check
        [request] = cloudlog.gets
        assert request.path == "/index.php/api/station_info/" + key
    for text in (program.out, (workdir / "Tarnwick.log").read_text()):
        assert key not in text
    assert "Cloudlog check: " + checks[0] in (workdir / "Tarnwick.log").read_text()


@pytest.mark.parametrize("case", CASES)
def test_run_checks_the_settings_beside_the_listener(start, workdir, cloudlog, case):
    _, key, _, _, check = CASES[case]
    port = free_udp_port()
    configure(workdir, cloudlog, case, wsjtx=port)
    program = start("run", "log")
    program.wait_for(r"\*\*\*\*\* Begin listener on port: " + str(port) + "\n")
    program.wait_for(TIME_RE + " Cloudlog check: ")
    program.send("")
    assert program.wait() == 0
    [line] = re.findall(TIME_RE + " Cloudlog check: (.*)\n", program.out)
    assert line.startswith(check) if case == "closed port" else line == check
    assert key not in program.out
    assert "Cloudlog check: " + line in (workdir / "Tarnwick.log").read_text()


@pytest.mark.parametrize("stop", ["Q", "R then Q", "stop signal"])
def test_a_check_that_gets_no_answer_neither_delays_nor_holds_anything(
        start, workdir, cloudlog, stop):
    cloudlog.get_answer = lambda request: None  # the station list never comes
    port = free_udp_port()
    write_config(workdir, url=cloudlog.url, key=KEY, profile="1", wsjtx=port)
    program = start()
    program.send("R")
    program.wait_for(r"\*\*\*\*\* Begin listener on port: " + str(port) + "\n")
    # Records flow while the check waits.
    send_udp(port, "<call:5>QQ1QQ <mode:3>FT8 <eor>")
    cloudlog.wait_for_requests(1)
    cloudlog.wait_for_gets(1)  # the check is under way, and gets no answer
    if stop == "R then Q":
        program.send("R")
        program.wait_for(r"\*\*\*\*\* Begin listener on port: " + str(port) + "\n", count=2)
        program.send("Q")
    elif stop == "Q":
        program.send("Q")
    else:
        program.proc.send_signal(STOP_SIGNAL)
    # The check's own time-out is 60 s; the stop does not wait for it.
    assert program.wait(timeout=30) == 0
    assert "Cloudlog check:" not in program.out


@pytest.mark.skipif(UNDER_WINE, reason="Wine's WinHTTP reports an untrusted certificate as a "
                    "secure-channel error that names no certificate; Windows reports the "
                    "certificate's own problem")
def test_an_untrusted_certificate_says_nothing_is_sent_until_it_is_trusted(
        start, workdir, untrusted_tls_cloudlog):
    url = untrusted_tls_cloudlog.url.replace("127.0.0.1", "localhost")
    port = free_udp_port()
    write_config(workdir, url=url, key=KEY, profile="1", wsjtx=port)
    program = start("run", "log")
    program.wait_for(TIME_RE + " Cloudlog check: ")
    program.send("")
    assert program.wait() == 0
    [line] = re.findall(TIME_RE + " Cloudlog check: (.*)\n", program.out)
    assert line.startswith("Cloudlog's certificate is not trusted ("), line
    assert line.endswith("); QSOs will be kept, but none can be sent until the system trusts the "
                         "certificate or the Cloudlog URL is changed (use S)"), line
    assert "sent later" not in line
