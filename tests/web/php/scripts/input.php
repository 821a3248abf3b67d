<?php
// Checks a body whose byte i is chr(i % 251): the raw body (php://input), or the uploaded
// file `doc`. Prints "length <n> first bad <offset or -1>".
if (isset($_FILES['doc'])) {
    $in = fopen($_FILES['doc']['tmp_name'], 'rb');
} else {
    $in = fopen('php://input', 'rb');
}
$length = 0;
$bad = -1;
while (!feof($in)) {
    $block = fread($in, 65536);
    for ($i = 0, $n = strlen($block); $i < $n && $bad < 0; $i++) {
        if (ord($block[$i]) !== ($length + $i) % 251) $bad = $length + $i;
    }
    $length += strlen($block);
}
echo "length $length first bad $bad";
