"""Reference server for libpantucore: the server side of the wire protocol,
in the Python standard library, with SQLite behind it.  Run it with
`python3 -m server --help`."""
