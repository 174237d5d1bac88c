# Files compiled into zelto_core: the gateway's built-in pages.
zelto_embed(zelto_core pages/setup.html page_setup_html)
zelto_embed(zelto_core pages/unreachable.html page_unreachable_html)
zelto_embed(zelto_core pages/sso-wait.html page_sso_wait_html)
zelto_embed(zelto_core pages/sso-result.html page_sso_result_html)
zelto_embed(zelto_core pages/quick-add.html page_quick_add_html)
