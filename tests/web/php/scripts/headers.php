<?php
// Sets status and header lines as the query asks, then prints a body.
switch ($_GET['case'] ?? '') {
    case 'location': header('Location: /elsewhere'); break;
    case 'location301': header('Location: /moved', true, 301); break;
    case 'created': http_response_code(201); header('Location: /new/1'); break;
    case 'code404': http_response_code(404); break;
    case 'line404': header('HTTP/1.1 404 Not Found'); break;
    case 'cookie': setcookie('flavour', 'oat meal', ['path' => '/', 'httponly' => true]); break;
    case 'dates':
        header('Date: Tue, 15 Dec 2026 10:00:00 GMT');
        header('Expires: Wed, 16 Dec 2026 10:00:00 GMT');
        header('Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT');
        header('X-Custom: kept');
        break;
    case 'type': header('Content-Type: text/plain; charset=UTF-8'); header('Content-Length: 3'); break;
    case 'connection': header('Connection: keep-alive'); header('Keep-Alive: timeout=5'); break;
    case 'empty': exit;
    // The status `code`, with a body (none with quiet=1); with flush=1 the body is flushed as
    // it is written.
    case 'code':
        http_response_code((int)$_GET['code']);
        if (isset($_GET['quiet'])) exit;
        if (isset($_GET['flush'])) {
            while (ob_get_level()) ob_end_flush();
            echo "flushed ";
            flush();
        }
        break;
    // Writes its body for GET only, as some applications do.
    case 'quiet-head': if ($_SERVER['REQUEST_METHOD'] === 'HEAD') exit; break;
}
echo "body of ", $_GET['case'] ?? 'none';
