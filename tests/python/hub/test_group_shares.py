"""A share a user holds only through a group, as the user meets it through
the module: the kelsum's root is shared with a group of the workspace, and
the user, who is no administrator and a member of that group, links the
kelsum in a daemon of its own and reads what the administrator's daemon
wrote; once the web service has taken the user out of the group, the
user's running link loses the root at its next look at the user's groups,
and its next link is refused, and so is every link after it, while the
administrator reads on. From format 7 on a user grants no share itself:
the module and the daemon's REST API offer no grant, and the kelsum client
refuses one (the web service keeps the shares), so the membership is the
only way the user reaches the root, and leaving the group ends it."""

import uuid

import pytest

from daemons import RemoteError, wait_until

NO_ACCESS = "You don't have access to this kelsum."


def test_a_member_reaches_the_groups_share_only_while_it_is_in_the_group(group_user_daemons, group_user_peers):
    peers = group_user_peers
    admin = group_user_daemons("admin", peers.token)
    docs = "/docs-" + uuid.uuid4().hex[:8]
    admin.fs("create_dir", docs)
    admin.write_file(docs + "/a.txt", b"the group's")
    admin.fs("sync_all")

    user = group_user_daemons("user", peers.user.token, linked=False)
    # The daemon looks at the user's groups every second instead of every
    # twenty.
    user.set_condition("IdServiceActor.PrincipalCryptoRefreshInterval")
    user.link()
    assert user.daemon("get_status")["is_admin"] == "false"

    def sees_file():
        user.fs("sync_all")
        return user.fs("file_exists", docs + "/a.txt")

    wait_until(sees_file, "the member's daemon sees what the administrator wrote")
    assert user.read_file(docs + "/a.txt") == b"the group's"
    # A new link of the member reaches the root again while it is in the
    # group: what refuses the link below is the membership's end alone.
    user.unlink()
    user.link()
    assert user.read_file(docs + "/a.txt") == b"the group's"

    peers.user.leave_group()

    def lost_root():
        try:
            return not user.fs("file_exists", docs + "/a.txt")
        except RemoteError:
            return True

    wait_until(lost_root, "the member's running link loses the root it held through the group")
    with pytest.raises(RemoteError):
        user.read_file(docs + "/a.txt")
    user.unlink()
    for attempt in range(2):
        with pytest.raises(RemoteError) as refused:
            user.link()
        assert NO_ACCESS in str(refused.value), (attempt, refused.value)

    # The administrator's own share is untouched.
    admin.write_file(docs + "/b.txt", b"after the member left")
    assert admin.read_file(docs + "/a.txt") == b"the group's"
