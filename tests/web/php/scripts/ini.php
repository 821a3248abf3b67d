<?php
// The settings the engine took from the shipped php.ini.
foreach (['memory_limit', 'upload_max_filesize', 'post_max_size', 'smtp_port', 'display_errors', 'log_errors',
          'file_uploads', 'max_execution_time', 'opcache.enable', 'opcache.jit', 'sendmail_path'] as $key) {
    echo $key, "\t", ini_get($key), "\n";
}
echo "ini\t", php_ini_loaded_file(), "\n";
$status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
echo "jit\t", $status && !empty($status['jit']['on']) ? 'on' : 'off', "\n";
