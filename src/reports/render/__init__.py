"""Rendering results: tables, CSV/JSON (whole or streamed), workbooks, charts, display
widths and the progress line."""
