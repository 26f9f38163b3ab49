"""Running the tool with standard error on a pseudo-terminal, as a person
at a terminal would, for the tests of what it shows there."""
import os
import pty
import resource
import subprocess
import tty


def on_terminal(tool, args, limit=None, raw=False, output=False, env=None, stdin=None):
    """Runs `tool` with `args` and standard error on a pseudo-terminal (raw,
    so that no byte is translated, when asked), and standard output too with
    `output`, under a file-size limit of `limit` bytes when given, in `env`
    and with `stdin` when given: its status and the text the terminal got."""
    master, slave = pty.openpty()
    if raw:
        tty.setraw(slave)

    def limited():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    p = subprocess.Popen([tool, *args], stdin=subprocess.DEVNULL if stdin is None else stdin,
                         stdout=slave if output else subprocess.DEVNULL, stderr=slave,
                         preexec_fn=limited, env=env)
    os.close(slave)
    received = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other end is closed
            break
        if not chunk:
            break
        received += chunk
    os.close(master)
    return p.wait(), received.decode()
