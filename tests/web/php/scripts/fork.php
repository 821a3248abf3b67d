<?php
// Forks in the middle of the page: two processes finish the script, each with the output so
// far. The parent waits for the child, so both have ended before the answer is complete.
$name = $_GET['name'];
echo "page of ";
$child = pcntl_fork();
echo $name;
if ($child > 0) pcntl_waitpid($child, $status);
