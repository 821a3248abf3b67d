<?php
// Prints what the script received, one "name<TAB>value" line each.
function out($name, $value) {
    echo $name, "\t", str_replace(["\n", "\r"], ['\n', '\r'], (string)$value), "\n";
}
foreach ($_GET as $k => $v) out("GET.$k", $v);
foreach ($_POST as $k => $v) out("POST.$k", $v);
foreach ($_COOKIE as $k => $v) out("COOKIE.$k", $v);
foreach ($_FILES as $k => $f) {
    out("FILE.$k.name", $f['name']);
    out("FILE.$k.size", $f['size']);
    out("FILE.$k.error", $f['error']);
    out("FILE.$k.data", $f['error'] === 0 ? file_get_contents($f['tmp_name']) : '');
}
foreach ($_SERVER as $k => $v) out("SERVER.$k", is_array($v) ? 'array' : $v);
out("INPUT", file_get_contents('php://input'));
out("KEYS", implode(",", array_keys($_SERVER)));
out("SAPI", php_sapi_name());
out("PHP_SAPI", PHP_SAPI);
out("CWD", getcwd());
out("OPCACHE", function_exists('opcache_get_status') && opcache_get_status(false) ? 'on' : 'off');
