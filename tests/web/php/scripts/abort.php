<?php
// Flushes its output as it goes (at most 2,000 times): a line every 10 ms, or with big=1 256 KB
// at a time without a pause, until its connection is aborted. How it ended goes into files
// below `dir`: <me>.shutdown from a shutdown function ("aborted" when connection_aborted()),
// and <me> from the script itself when it runs on after its loop (ignore=1 asks
// ignore_user_abort, so the script is not ended at its first output to a client that left).
$file = $_GET['dir'] . '/' . $_GET['me'];
if (isset($_GET['ignore'])) ignore_user_abort(true);
register_shutdown_function(function () use ($file) {
    file_put_contents("$file.shutdown", connection_aborted() ? "aborted" : "not aborted");
});
$chunk = isset($_GET['big']) ? str_repeat('x', 256 * 1024) . "\n" : '';
while (ob_get_level()) ob_end_flush();
for ($i = 0; $i < 2000 && !connection_aborted(); $i++) {
    echo "line $i\n", $chunk;
    flush();
    if ($chunk === '') usleep(10000);
}
file_put_contents($file, connection_aborted() ? "ran on after the abort" : "ran to its end");
