"""A host's own package: its Flask application, the report module ``orvesta`` copied
into it from the wheel, and the helper module ``dependencies`` the reports import from
beside them."""
