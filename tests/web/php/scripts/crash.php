<?php
// The worker running this dies at once, as if it had crashed.
echo "before";
flush();
posix_kill(posix_getpid(), 9);
echo "after";
