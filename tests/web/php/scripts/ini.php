<?php
// The settings the engine took from the shipped php.ini.
foreach (['memory_limit', 'upload_max_filesize', 'post_max_size', 'smtp_port', 'display_errors', 'log_errors',
          'file_uploads', 'max_execution_time', 'opcache.enable', 'sendmail_path'] as $key) {
    echo $key, "\t", ini_get($key), "\n";
}
echo "ini\t", php_ini_loaded_file(), "\n";
