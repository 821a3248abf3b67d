<?php
// Warns once, or ?times=N times, and answers all the same.
$times = (int)($_GET['times'] ?? 1);
for ($i = 0; $i < $times; $i++) {
    echo $undefined;
}
echo "done";
