"""Sample answers of the development coordinator: a few peers and WAF rules.

The rules cover what the dashboard's rule synchronisation must handle: a
pattern rule, a condition rule, and entries it has to leave out (disabled,
draft). They use request markers that ordinary traffic never carries, so a
running dashboard blocks only requests that ask for it.
"""

PEERS = [
    {
        "id": "peer-1",
        "name": "build-runner",
        "hostname": "build-runner.lan",
        "mesh_ip": "100.64.0.11",
        "online": True,
        "os": "linux",
        "version": "0.9.250.127",
        "last_seen": "2025-01-15T09:30:00Z",
    },
    {
        "id": "peer-2",
        "name": "office-nas",
        "hostname": "nas.office",
        "mesh_ip": "100.64.0.12",
        "online": False,
        "os": "linux",
        "version": "0.9.250.120",
        "last_seen": "2025-01-14T22:05:41Z",
    },
    {
        "id": "peer-3",
        "name": "laptop-ana",
        "hostname": "ana-laptop",
        "mesh_ip": "100.64.0.13",
        "online": True,
        "os": "macos",
        "version": "0.9.250.127",
        "last_seen": "2025-01-15T09:31:12Z",
    },
]

WAF_RULES = [
    {
        "id": "dev.block-marker-path",
        "name": "Dev marker path",
        "description": "Blocks requests for the path /dev-blocked-path.",
        "pattern": "(?i)/dev-blocked-path",
        "category": "custom",
        "severity": 3,
        "action": "block",
        "priority": 10,
        "mode": "enforce",
        "fields": ["url"],
        "enabled": True,
    },
    {
        "id": "dev.block-marker-header",
        "name": "Dev marker header",
        "description": "Blocks requests that carry the header X-Dev-Block: yes.",
        "pattern": "",
        "category": "custom",
        "severity": 2,
        "action": "block",
        "priority": 20,
        "mode": "enforce",
        "definition_json": {
            "logic": "and",
            "conditions": [{"field": "header", "header_name": "X-Dev-Block", "operator": "eq", "value": "yes"}],
        },
        "enabled": True,
    },
    {
        "id": "dev.disabled",
        "name": "Dev disabled rule",
        "description": "Never installed: not enabled.",
        "pattern": "(?i)/dev-disabled",
        "category": "custom",
        "severity": 1,
        "action": "block",
        "priority": 30,
        "mode": "enforce",
        "enabled": False,
    },
    {
        "id": "dev.draft",
        "name": "Dev draft rule",
        "description": "Never installed: still a draft.",
        "pattern": "(?i)/dev-draft",
        "category": "custom",
        "severity": 1,
        "action": "block",
        "priority": 40,
        "mode": "Draft",
        "enabled": True,
    },
]

DEV_USER = {"id": "user-dev-admin", "email": "admin@example.com", "name": "Dev Admin", "role": "admin"}
