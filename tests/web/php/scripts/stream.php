<?php
// Prints a first line and lets it reach the client at once, either by flush() with the output
// buffers ended or, with mode=implicit, by ob_implicit_flush() and more output than the
// buffer holds. Then waits (at most 20 s) for the file `gate` before it prints the last line:
// the client can only make that file once it has read the first line.
header('X-Streamed: yes');
$gate = $_GET['gate'];
if (($_GET['mode'] ?? '') === 'implicit') {
    ob_implicit_flush(true);
    echo "first line\n", str_repeat('.', 8192), "\n";
} else {
    while (ob_get_level()) ob_end_flush();
    echo "first line\n";
    flush();
}
for ($i = 0; $i < 2000 && !file_exists($gate); $i++) usleep(10000);
echo file_exists($gate) ? "last line\n" : "gave up\n";
