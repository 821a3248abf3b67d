<?php
$child = proc_open(['sh', '-c', 'exit 3'], [], $pipes);
echo "exit code ", proc_close($child);
