"""A team's own Flask application whose Flask-SQLAlchemy ``db`` is the database object
the reports take: ``orvesta`` reads ``db.engine``, the engine of the running app.

The host's package ``myapp`` holds ``dependencies.py`` and the report module, copied
from the wheel (or the installed package) once:

    unzip -j dist/reports-0.1.0-cp310-*.whl 'reports/orvesta.*' -d myapp/
    REPORTS_DATABASE_URL=postgresql+psycopg://analyst@dbhost/warehouse flask --app flask_app run
"""

from __future__ import annotations

import datetime as dt
import os

from flask import Flask, request
from flask_sqlalchemy import SQLAlchemy

from myapp import orvesta

db = SQLAlchemy()


def create_app(database_url: str | None = None) -> Flask:
    app = Flask(__name__)
    app.config["SQLALCHEMY_DATABASE_URI"] = database_url or os.environ["REPORTS_DATABASE_URL"]
    db.init_app(app)

    @app.get("/affiliates")
    def affiliates() -> str:
        """The affiliate report of the last 30 days for the card types asked for."""
        end = dt.date.today()
        cards = request.args.getlist("card") or ["Visa", "Master"]
        frame = orvesta.affid_report(
            db,
            group_by=["affid"],
            filters={"cc_type": cards},
            reporting_query={"start_date": end - dt.timedelta(days=30), "end_date": end},
        )
        table = frame.to_html(index=False, na_rep="", escape=True, table_id="affiliates")
        return f"<!doctype html><title>Affiliates</title><h1>Affiliates</h1>{table}"

    return app
