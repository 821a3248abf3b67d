<?php
// The worker running this dies at once, as if it had crashed; with flushed=1 only after its
// first output has gone to the client.
$flushed = isset($_GET['flushed']);
if ($flushed) while (ob_get_level()) ob_end_flush();
echo "before";
if ($flushed) flush();
posix_kill(posix_getpid(), 9);
echo "after";
