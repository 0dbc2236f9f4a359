#include "app/callback_page.h"

namespace velmoriad::app {

// The fonts are named but not fetched from a web-font service: a sign-in page
// on the loopback address has no reason to tell a third party about it, and
// the style falls back to the system's monospace and sans-serif fonts.
std::string callbackPage(const std::string& heading, const std::string& text) {
  return R"(<!DOCTYPE html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmoriad</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    background: #050508; color: #E6E6F0;
    font-family: "Inter", system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
    display: flex; align-items: center; justify-content: center;
  }
  .column { width: 100%; max-width: 480px; padding: 24px; box-sizing: border-box; }
  .brand {
    font-family: "JetBrains Mono", ui-monospace, Consolas, monospace;
    text-transform: uppercase; letter-spacing: 0.2em; font-size: 12px; color: #9A9AB0;
    display: flex; align-items: center; gap: 10px; margin-bottom: 16px;
  }
  .dot {
    width: 8px; height: 8px; border-radius: 50%; background: #00D4FF;
    box-shadow: 0 0 8px #00D4FF, 0 0 16px rgba(0, 212, 255, 0.6);
  }
  .card {
    background: #0D0D14; border: 1px solid rgba(255, 255, 255, 0.08);
    border-left: 2px solid #00D4FF; padding: 24px 28px;
  }
  h1 { font-size: 20px; font-weight: 600; margin: 0 0 12px; color: #FFFFFF; }
  p { margin: 0; line-height: 1.5; color: #C4C4D4; }
  .hint {
    margin-top: 20px; padding-top: 14px; border-top: 1px solid rgba(255, 255, 255, 0.08);
    font-family: "JetBrains Mono", ui-monospace, Consolas, monospace;
    font-size: 11px; text-transform: uppercase; letter-spacing: 0.15em; color: #5C5C70;
  }
</style>
</head>
<body>
<div class="column">
  <div class="brand"><span class="dot"></span><span>Velmoriad</span></div>
  <div class="card">
    <h1>)" + heading + R"(</h1>
    <p>)" + text + R"(</p>
    <div class="hint">Puedes cerrar esta ventana</div>
  </div>
</div>
<script>setTimeout(function () { window.close(); }, 1200);</script>
</body>
</html>
)";
}

}  // namespace velmoriad::app
